#!/usr/bin/env bash
# Streaming output speed as whole commands on a page-cached source, each beside its peer in the
# same run: every command runs ROUNDS times, interleaved, and the best wall and CPU (user +
# system) times count. The source is bench_sd.m2v (20 s of SD MPEG-2) wrapped as a program
# stream with 48 kHz MP2 sound.
#
#   bench/streaming_bench.sh [ROUNDS] [BUILD_DIR] [DATA_DIR]
#
#  - vantro /format:W11 SRC out.wmv against ffmpeg -threads 1 writing the same streams (wmv1 at
#    320x240 and 320 kbit/s, wmav2 stereo 44.1 kHz at 64 kbit/s, ASF).
#  - vantro /format:R7 SRC out.rm against ffmpeg -threads 1 writing the same streams (rv20 at
#    320x240 and the seventh audience's video rate, ac3 stereo at its audio rate, RealMedia).
#  - A 10-frame R7 list: its wall time alone (the event waits must cost nothing).
# With OTHER=/path/to/another/vantro in the environment, that program runs the same commands in
# the same rounds (a before/after comparison). Ratios are peer time / our time (above 1: ours
# is faster). Quote the printed load average: on a loaded machine only CPU times compare.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
rounds=${1:-3}
build=${2:-build/rel}
data=${3:-$PWD/build/bench-data}
mkdir -p "$data"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target vantro rmse3290 rslo3290 >/dev/null
bin=$(cd "$build/app" && pwd)/vantro
other=${OTHER:-}
work=$(mktemp -d "$data/run.XXXXXX")
trap 'rm -rf "$work"' EXIT

fixtures=${VANTRO_FIXTURES:-$PWD/build/fixtures}
src=$data/bench_sd_a48.mpg
if [ ! -s "$src" ]; then
  ffmpeg -nostdin -v error -y -fflags +genpts -r 25 -i "$fixtures/bench_sd.m2v" -f lavfi \
    -i sine=frequency=440:sample_rate=48000 -t 20 -map 0:v -map 1:a -c:v copy -c:a mp2 -b:a 192k \
    -f vob "$src.tmp" && mv "$src.tmp" "$src"
fi
cat "$src" > /dev/null
# The seventh audience's rates (the runtime's plan): video 70% of 384 kbit/s, ac3 stereo 96 kbit/s.
vrate=268800
arate=96000

declare -A wall cpu
run() {
  local name=$1; shift
  local t w c
  t=$( { TIMEFORMAT='%R %U %S'; time (cd "$work" && "$@" >/dev/null 2>&1) ; } 2>&1 ) ||
    { echo "failed: $*" >&2; exit 1; }
  w=$(echo "$t" | tail -n 1 | awk '{print $1}')
  c=$(echo "$t" | tail -n 1 | awk '{print $2 + $3}')
  if [ -z "${wall[$name]:-}" ] || (($(echo "$w < ${wall[$name]}" | bc -l))); then wall[$name]=$w; fi
  if [ -z "${cpu[$name]:-}" ] || (($(echo "$c < ${cpu[$name]}" | bc -l))); then cpu[$name]=$c; fi
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }

for ((r = 0; r < rounds; r++)); do
  rm -f "$work"/*
  run wmv "$bin" /format:W11 "$src" out.wmv
  [ -n "$other" ] && run wmv_other "$other" /format:W11 "$src" other.wmv
  run wmv_ff ffmpeg -nostdin -v error -y -threads 1 -i "$src" -vf scale=320:240 -c:v wmv1 -b:v 320k \
    -c:a wmav2 -b:a 64k -ar 44100 -ac 2 -f asf ff.wmv
  run rm "$bin" /format:R7 "$src" out.rm
  [ -n "$other" ] && run rm_other "$other" /format:R7 "$src" other.rm
  run rm_ff ffmpeg -nostdin -v error -y -threads 1 -i "$src" -vf scale=320:240 -c:v rv20 -b:v $vrate \
    -c:a ac3 -b:a $arate -f rm ff.rm
  run rm10 "$bin" /format:R7 /in:00:00:00:00 /out:00:00:00:10 "$src" ten.rm
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for k in wmv rm; do
  echo "$k: ours wall ${wall[$k]} s cpu ${cpu[$k]} s; ffmpeg wall ${wall[${k}_ff]} s cpu ${cpu[${k}_ff]} s;" \
    "ratio wall $(ratio "${wall[${k}_ff]}" "${wall[$k]}") cpu $(ratio "${cpu[${k}_ff]}" "${cpu[$k]}")"
  if [ -n "$other" ]; then
    echo "$k (OTHER): wall ${wall[${k}_other]} s cpu ${cpu[${k}_other]} s;" \
      "ratio wall $(ratio "${wall[${k}_ff]}" "${wall[${k}_other]}") cpu $(ratio "${cpu[${k}_ff]}" "${cpu[${k}_other]}")"
  fi
done
echo "10-frame R7 list: wall ${wall[rm10]} s"
