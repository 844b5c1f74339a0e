#!/usr/bin/env bash
# The ".rm" task's speed as whole commands on a page-cached source, beside its peer in the same
# run; every command runs ROUNDS times, interleaved, and the best time counts.
#
#   bench/realmedia_speed.sh [ROUNDS] [BUILD_DIR] [DATA_DIR]
#
#  - vantro /format:R7 SRC out.rm against ffmpeg -threads 1 writing the same streams (rv20 at
#    320x240 and the seventh audience's video rate, ac3 stereo at its audio rate, RealMedia).
#  - A 10-frame list: its wall time alone (the event waits must cost nothing).
# The ratio is peer time / our time (above 1: ours is faster). Quote the printed load average.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
rounds=${1:-3}
build=${2:-build/rel}
data=${3:-$PWD/build/bench-data}
mkdir -p "$data"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target vantro rmse3290 rslo3290 >/dev/null
bin=$(cd "$build/app" && pwd)/vantro
work=$(mktemp -d "$data/run.XXXXXX")
trap 'rm -rf "$work"' EXIT

src=$data/bench_rm_src.mpg
if [ ! -s "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi \
    -i sine=frequency=1000:sample_rate=48000 -t 60 -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k \
    -g 12 -bf 2 -c:a mp2 -b:a 192k -f vob "$src.tmp" && mv "$src.tmp" "$src"
fi
cat "$src" > /dev/null
# The seventh audience's rates (the runtime's plan): video 70% of 384 kbit/s, ac3 stereo 96 kbit/s.
vrate=268800
arate=96000

declare -A best
run() {
  local name=$1; shift
  local t0 t1 t
  t0=$(date +%s.%N)
  (cd "$work" && "$@") >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "${best[$name]:-}" ] || (($(echo "$t < ${best[$name]}" | bc -l))); then best[$name]=$t; fi
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }

for ((r = 0; r < rounds; r++)); do
  rm -f "$work"/*
  run rm "$bin" /format:R7 "$src" out.rm
  run rm_ff ffmpeg -nostdin -v error -y -threads 1 -i "$src" -vf scale=320:240 -c:v rv20 -b:v $vrate \
    -c:a ac3 -b:a $arate -f rm ff.rm
  run rm10 "$bin" /format:R7 /in:00:00:00:00 /out:00:00:00:10 "$src" ten.rm
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "R7 conversion: ours ${best[rm]} s, ffmpeg ${best[rm_ff]} s, ratio $(ratio "${best[rm_ff]}" "${best[rm]}")"
echo "10-frame list: ${best[rm10]} s"
