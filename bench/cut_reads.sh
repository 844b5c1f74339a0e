#!/usr/bin/env bash
# What a long frame-accurate list costs in system calls and bytes read: a list of 100 cuts of
# 6 pictures of one source (the edit_memory.sh source and list form), traced with strace, beside
# the source's own size. Reports the files opened (the source among them), the stat calls, the
# reads and the bytes they returned, and the threads started.
#
#   bench/cut_reads.sh [BIN...]    BIN: vantro programs to compare in the same run (default
#                                  build/rel/app/vantro, built as a Release tree when missing)
# BENCH_CUTS overrides the cut count (100), BENCH_OUT the scratch folder (default
# build/bench_memory, shared with edit_memory.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=(build/rel/app/vantro)
if [ ! -x "${bins[0]}" ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/rel -j"$(nproc)" --target vantro >/dev/null
fi
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 1; }
work="${BENCH_OUT:-$PWD/build/bench_memory}"
mkdir -p "$work"
src="$work/source.mpg"
if [ ! -s "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 20 -c:v mpeg2video -b:v 6M -g 12 -bf 2 -c:a mp2 -b:a 192k -f vob "$src"
fi
n=${BENCH_CUTS:-100}
list="$work/reads_$n.edl"
printf '# TYPE=EDL\n# VERSION=3.0.0\n' > "$list"
for k in $(seq 0 $((n - 1))); do
  in=$(( (k * 37) % 480 + 3 )); echo "\"$src\" VA C $in $((in + 6))" >> "$list"
done
echo "cores: $(nproc), source bytes: $(stat -c %s "$src"), cuts: $n"
printf '%-40s %7s %7s %7s %7s %12s %7s\n' program opens "src" stats reads "bytes read" threads
for bin in "${bins[@]}"; do
  trace="$work/reads.trace"
  strace -f -e trace=openat,newfstatat,fstat,stat,pread64,read,clone,clone3 -o "$trace" "$bin" "$list" "$work/out.mpg" >/dev/null
  printf '%-40s %7s %7s %7s %7s %12s %7s\n' "$bin" \
    "$(grep -c 'openat(' "$trace")" "$(grep -c "openat(.*$(basename "$src")\"" "$trace")" \
    "$(grep -cE 'newfstatat\(|fstat\(|[^f]stat\(' "$trace")" "$(grep -cE 'pread64\(|[^_]read\(' "$trace")" \
    "$(awk '/pread64\(|[^_]read\(/ { n = $NF; if (n ~ /^[0-9]+$/) s += n } END { print s + 0 }' "$trace")" \
    "$(grep -cE 'clone3?\(' "$trace")"
done
rm -f "$work/out.mpg" "$work/reads.trace"
