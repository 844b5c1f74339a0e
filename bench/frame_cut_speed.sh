#!/usr/bin/env bash
# Frame-accurate cutting against GOP-accurate cutting and against ffmpeg re-coding the same GOPs,
# one thread, page-cached. Makes bench_cut.mpg (10 minutes, 720x576, 8 Mbit/s, GOPs of 15, a
# program stream) in the fixture folder when missing, runs frame_cut_bench (both kernel levels),
# then times `ffmpeg -threads 1 -ss T -i src -an -frames:v 30 -c:v mpeg2video -b:v 8M -f null -` at
# the 20 cut points and prints cost per cut = (frame-accurate - GOP-accurate) / 20 beside the
# mean ffmpeg cost.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fixtures="${VANTRO_FIXTURES:-$PWD/build/fixtures}"
mkdir -p "$fixtures"
src="$fixtures/bench_cut.mpg"
if [ ! -s "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440 -t 600 \
    -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835008 -g 15 -bf 2 -sc_threshold 1000000000 \
    -c:a mp2 -b:a 192k -f vob "$src"
fi
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
cmake --build build/rel -j3 --target frame_cut_bench >/dev/null
cat "$src" > /dev/null
echo "cores: $(nproc)"
VANTRO_FIXTURES="$fixtures" taskset -c 0 build/rel/bench/frame_cut_bench --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true | tee /tmp/frame_cut_bench.$$.txt
# ffmpeg re-coding the two GOPs (30 frames) at every cut point.
total=0
for k in $(seq 0 19); do
  t=$(echo "(600 + $k * 700 + 7) / 25" | bc -l)
  s=$(date +%s.%N)
  taskset -c 0 ffmpeg -nostdin -v error -threads 1 -ss "$t" -i "$src" -an -frames:v 30 -c:v mpeg2video -b:v 8M -f null -
  e=$(date +%s.%N)
  total=$(echo "$total + $e - $s" | bc -l)
done
echo "ffmpeg re-coding 30 frames at a cut point: $(echo "$total / 20" | bc -l | cut -c1-6) s (mean of 20)"
for level in 0 2; do
  gop=$(awk -v l="level$level" '$1 ~ "cutListBench/gop_accurate_"l"/real_time_median" {print $2}' /tmp/frame_cut_bench.$$.txt)
  frm=$(awk -v l="level$level" '$1 ~ "cutListBench/frame_accurate_"l"/real_time_median" {print $2}' /tmp/frame_cut_bench.$$.txt)
  echo "kernel level $level: cost per cut $(echo "($frm - $gop) / 20 / 1000" | bc -l | cut -c1-6) s"
done
rm -f /tmp/frame_cut_bench.$$.txt
