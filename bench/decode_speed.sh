#!/usr/bin/env bash
# Times single-threaded decoding of a page-cached 20-second 720x576 4:2:0 8 Mbit/s interlaced
# elementary stream as whole commands: ffmpeg (-threads 1, to null), mpeg2dec (-o null) and
# this decoder with the SIMD and the portable kernels (decode_bench --decode, writes nothing).
# Prints frames per second and our ratios to ffmpeg (targets: 0.4 with SIMD, 0.2 portable).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fixtures="$PWD/build/fixtures"
mkdir -p "$fixtures"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON \
  -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
cmake --build build/release -j4 --target decode_bench >/dev/null
bench=build/release/bench/decode_bench
stream=$(VANTRO_FIXTURES="$fixtures" "$bench" --stream)
frames=$(ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$stream" | tr -d ,)
cat "$stream" > /dev/null

# best of three wall-clock runs, in seconds
best() {
  local b=999999 s e t
  for _ in 1 2 3; do
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l); b=$(echo "if ($t < $b) $t else $b" | bc -l)
  done
  echo "$b"
}

t_ff=$(best ffmpeg -v error -threads 1 -i "$stream" -f null -)
t_m2=$(best mpeg2dec -o null "$stream")
t_simd=$(best "$bench" --decode "$stream")
t_port=$(best "$bench" --decode "$stream" --portable)
fps() { echo "scale=1; $frames / $1" | bc -l; }
printf '%-26s %8s fps\n' "ffmpeg -threads 1" "$(fps "$t_ff")" "mpeg2dec -o null" "$(fps "$t_m2")" \
  "ours, SIMD kernels" "$(fps "$t_simd")" "ours, portable kernels" "$(fps "$t_port")"
printf 'ratio to ffmpeg: SIMD %s (target 0.4), portable %s (target 0.2)\n' \
  "$(echo "scale=2; $t_ff / $t_simd" | bc -l)" "$(echo "scale=2; $t_ff / $t_port" | bc -l)"
