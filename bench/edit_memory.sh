#!/usr/bin/env bash
# Memory of long lists: peak resident size and CPU time of frame-accurate (and GOP-accurate)
# edits of 10, 100 and 1,000 cuts of one source, beside the cut count: frame-accurate cuts of 6
# pictures starting and ending inside GOPs, GOP-accurate cuts of one GOP. The peak at 1,000
# cuts should stay within 10% of the one at 10.
#
#   bench/edit_memory.sh [BIN]     BIN: the vantro program (default build/rel/app/vantro, built
#                                  as a Release tree when missing)
# BENCH_CUTS overrides the cut counts ("10 100 1000"), BENCH_OUT the scratch folder (default
# build/bench_memory; /dev/shm keeps the disk out of it).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin="${1:-build/rel/app/vantro}"
if [ ! -x "$bin" ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/rel -j"$(nproc)" --target vantro >/dev/null
fi
work="${BENCH_OUT:-$PWD/build/bench_memory}"
mkdir -p "$work"
src="$work/source.mpg"
if [ ! -s "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 20 -c:v mpeg2video -b:v 6M -g 12 -bf 2 -c:a mp2 -b:a 192k -f vob "$src"
fi
echo "cores: $(nproc)"
printf '%-6s %-5s %12s %10s %12s\n' mode cuts "peak RSS KiB" "CPU s" "output bytes"
for mode in frame gop; do
  for n in ${BENCH_CUTS:-10 100 1000}; do
    list="$work/list_$n.edl"
    printf '# TYPE=EDL\n# VERSION=3.0.0\n' > "$list"
    for k in $(seq 0 $((n - 1))); do
      if [ "$mode" = frame ]; then
        in=$(( (k * 37) % 480 + 3 )); out=$((in + 6))
      else
        in=$(( (k * 7) % 40 * 12 )); out=$((in + 12))   # whole GOPs
      fi
      echo "\"$src\" VA C $in $out" >> "$list"
    done
    option=""
    [ "$mode" = gop ] && option="/mode:gop"
    rm -f "$work/out.mpg"
    /usr/bin/time -f "%M %U %S" -o "$work/time.txt" "$bin" $option "$list" "$work/out.mpg" >/dev/null
    read -r rss user sys < "$work/time.txt"
    printf '%-6s %-5s %12s %10s %12s\n' "$mode" "$n" "$rss" "$(echo "$user + $sys" | bc)" "$(stat -c %s "$work/out.mpg")"
  done
done
rm -f "$work/out.mpg" "$work/time.txt"
