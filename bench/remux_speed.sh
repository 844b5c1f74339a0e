#!/usr/bin/env bash
# Whole-file remux of a program stream into a transport stream: CPU and wall time of vantro
# beside ffmpeg -c copy, cp and dd bs=1M of the same file in the same run, on all CPUs and pinned
# to one, each case ROUNDS times in turn (so that a change in the machine's load falls on all).
#
#   bench/remux_speed.sh [BIN]     BIN: the vantro program (default build/rel/app/vantro, built
#                                  as a Release tree when missing)
# BENCH_SECONDS sets the source's length (default 100: about 200 MB at 15 Mbit/s), BENCH_OUT the
# scratch folder (default build/bench_remux; a folder on /dev/shm takes the disk out of it),
# BENCH_ROUNDS the rounds (default 3), BENCH_CPU the CPU of the pinned runs (default 0).
# A second copy of the script run at the same time gives the loaded figures.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin="${1:-build/rel/app/vantro}"
if [ ! -x "$bin" ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/rel -j"$(nproc)" --target vantro >/dev/null
fi
work="${BENCH_OUT:-$PWD/build/bench_remux}"
seconds="${BENCH_SECONDS:-100}"
rounds="${BENCH_ROUNDS:-3}"
cpu="${BENCH_CPU:-0}"
mkdir -p "$work"
src="$work/source_${seconds}s.mpg"
if [ ! -s "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t "$seconds" \
    -c:v mpeg2video -b:v 15M -minrate 15M -maxrate 15M -bufsize 1835008 -g 12 -bf 2 \
    -c:a mp2 -b:a 192k -f vob "$src"
fi
out="$work/out"

# run NAME PIN COMMAND...: runs COMMAND under /usr/bin/time (pinned to $cpu when PIN is 1) and
# prints one row: user, system, user+system and wall seconds.
run() {
  local name=$1 pin=$2
  shift 2
  rm -f "$out"
  local pinned=()
  [ "$pin" = 1 ] && pinned=(taskset -c "$cpu")
  /usr/bin/time -f "%U %S %e" -o "$work/time.txt" "${pinned[@]}" "$@" >/dev/null 2>"$work/err.txt" ||
    { cat "$work/err.txt" >&2; echo "$name failed" >&2; exit 1; }
  read -r user sys wall < "$work/time.txt"
  printf '%-22s %6s %8s %8s %8.2f %8s\n' "$name" "$round" "$user" "$sys" "$(echo "$user + $sys" | bc)" "$wall"
}

echo "cores: $(nproc); source $(stat -c %s "$src") bytes; output in $work"
printf '%-22s %6s %8s %8s %8s %8s\n' case round "user s" "sys s" "CPU s" "wall s"
for round in $(seq 1 "$rounds"); do
  run "vantro /format:T" 0 "$bin" /format:T "$src" "$out.ts"
  run "vantro /format:T, 1cpu" 1 "$bin" /format:T "$src" "$out.ts"
  run "ffmpeg -c copy" 0 ffmpeg -nostdin -v error -y -i "$src" -map 0 -c copy -f mpegts "$out"
  run "ffmpeg -c copy, 1cpu" 1 ffmpeg -nostdin -v error -y -i "$src" -map 0 -c copy -f mpegts "$out"
  run "cp" 0 cp "$src" "$out"
  run "dd bs=1M" 0 dd if="$src" of="$out" bs=1M
done
rm -f "$out" "$out.ts" "$work/time.txt" "$work/err.txt"
