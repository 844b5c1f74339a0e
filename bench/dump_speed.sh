#!/usr/bin/env bash
# DUMP alone, as front_end.sh times it: vantro /frame:250 ... SRC o%03d.EXT for 1, 10 and 100
# frames as JPEG and BMP at the display size (768x576), each beside
# ffmpeg -ss 10 -i SRC -frames:v N -vf scale=768:576 p%03d.EXT; every command runs ROUNDS
# times, interleaved, and the best wall time counts, printed with the user+sys CPU of that run.
#
#   bench/dump_speed.sh [ROUNDS] [BUILD_DIR] [DATA_DIR] [CPUS]
#
# CPUS (a taskset list such as 2-7) pins every command. Ratios are ffmpeg's time / ours (above
# 1: ours is faster).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
rounds=${1:-5}
build=${2:-build/rel}
# The data folder of front_end.sh: in memory where /dev/shm is writable.
if [ -z "${3:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then data=/dev/shm/vantro_front_end; else data=${3:-$PWD/build/bench-data}; fi
cpus=${4:-}
mkdir -p "$data"
# A Release tree (front_end.sh configures one); only the program is brought up to date.
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target vantro >/dev/null
bin=$(cd "$build/app" && pwd)/vantro
work=$(mktemp -d "$data/dump.XXXXXX")
trap 'rm -rf "$work"' EXIT
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# The stream of front_end.sh, made the same way.
sd=$data/bench_fe_sd.mpg
if [ ! -s "$sd" ]; then
  echo "making $sd" >&2
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi \
    -i sine=frequency=1000:sample_rate=48000 -t 60 -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k \
    -g 12 -bf 2 -aspect 4:3 -c:a mp2 -b:a 192k -f vob "$sd.tmp" && mv "$sd.tmp" "$sd"
fi
cat "$sd" >/dev/null

declare -A best cpu
# run NAME CMD...: runs CMD in $work; keeps the best wall time and that run's user+sys CPU.
run() {
  local name=$1; shift
  rm -f "$work"/*
  local TIMEFORMAT='%R %U %S' times
  times=$( { time (cd "$work" && "${pin[@]}" "$@" >/dev/null 2>&1); } 2>&1 ) || { echo "failed: $*" >&2; exit 1; }
  local wall user sys
  read -r wall user sys <<<"$times"
  if [ -z "${best[$name]:-}" ] || (($(echo "$wall < ${best[$name]}" | bc -l))); then
    best[$name]=$wall
    cpu[$name]=$(echo "$user + $sys" | bc -l)
  fi
}

for ((r = 0; r < rounds; r++)); do
  for n in 1 10 100; do
    frames=()
    for ((i = 0; i < n; i++)); do frames+=("/frame:$((250 + i))"); done
    for kind in jpg bmp; do
      run "ours_${n}_$kind" "$bin" "${frames[@]}" "$sd" "o%03d.$kind"
      run "ff_${n}_$kind" ffmpeg -nostdin -v error -y -ss 10 -i "$sd" -frames:v "$n" -vf scale=768:576 "p%03d.$kind"
    done
  done
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)   rounds: $rounds   cpus: ${cpus:-all}   best wall (CPU) in seconds"
for n in 1 10 100; do
  for kind in jpg bmp; do
    printf 'DUMP %3d %s: ours %.3f (%.3f)  ffmpeg %.3f (%.3f)  x%.2f\n' "$n" "$kind" "${best[ours_${n}_$kind]}" \
      "${cpu[ours_${n}_$kind]}" "${best[ff_${n}_$kind]}" "${cpu[ff_${n}_$kind]}" \
      "$(echo "${best[ff_${n}_$kind]} / ${best[ours_${n}_$kind]}" | bc -l)"
  done
done
