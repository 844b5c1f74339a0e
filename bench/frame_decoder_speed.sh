#!/usr/bin/env bash
# Times the frame decoder's sequential path (every frame of bench_sd.m2v, one after another) as
# whole commands on one thread, page-cached, beside decode_bench --decode (the raw decode of the
# same file) and ffmpeg -threads 1; then the same over the file remuxed into a program stream
# (-c copy -f vob). Targets: >= 0.9x the raw decode, >= 1.0x ffmpeg, program stream >= 0.9x the
# elementary stream. Then the random-access benchmark and ffmpeg's accurate seek beside it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fixtures="${VANTRO_FIXTURES:-$PWD/build/fixtures}"
mkdir -p "$fixtures"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON \
  -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
cmake --build build/release -j3 --target decode_bench frame_decoder_bench >/dev/null
raw=build/release/bench/decode_bench
ours=build/release/bench/frame_decoder_bench
stream=$(VANTRO_FIXTURES="$fixtures" "$raw" --stream)
vob="$fixtures/bench_sd.vob"
[ -s "$vob" ] || ffmpeg -nostdin -v error -y -i "$stream" -c copy -f vob "$vob"
frames=$(ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$stream" | tr -d ,)
cat "$stream" "$vob" > /dev/null
# the navigators' index files live in a folder of this run; the first timed run builds them
VANTRO_INDEX_DIR=$(mktemp -d)
export VANTRO_INDEX_DIR
trap 'rm -rf "$VANTRO_INDEX_DIR"' EXIT

best() {
  local b=999999 s e t
  for _ in 1 2 3; do
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l); b=$(echo "if ($t < $b) $t else $b" | bc -l)
  done
  echo "$b"
}
t_ff=$(best ffmpeg -v error -threads 1 -i "$stream" -f null -)
t_raw=$(best "$raw" --decode "$stream")
t_es=$(best "$ours" --sequential "$stream")
t_ps=$(best "$ours" --sequential "$vob")
fps() { echo "scale=1; $frames / $1" | bc -l; }
printf '%-34s %8s fps\n' "ffmpeg -threads 1" "$(fps "$t_ff")" "raw decode (decode_bench --decode)" "$(fps "$t_raw")" \
  "frame decoder, elementary stream" "$(fps "$t_es")" "frame decoder, program stream" "$(fps "$t_ps")"
printf 'sequential / raw %s (target 0.9), / ffmpeg %s (target 1.0), program / elementary %s (target 0.9)\n' \
  "$(echo "scale=2; $t_raw / $t_es" | bc -l)" "$(echo "scale=2; $t_ff / $t_es" | bc -l)" \
  "$(echo "scale=2; $t_es / $t_ps" | bc -l)"

VANTRO_FIXTURES="$fixtures" "$ours" --benchmark_filter=BM_RandomFrames
# ffmpeg's accurate seek, one command a frame, for 20 seeded frames
s=$(date +%s.%N)
for t in 0.52 3.16 5.04 7.88 9.96 11.40 13.12 15.64 17.20 19.48 1.32 2.76 4.44 6.60 8.08 10.84 12.36 14.92 16.28 18.76; do
  ffmpeg -nostdin -v error -threads 1 -ss "$t" -i "$stream" -frames:v 1 -f null - >/dev/null 2>&1
done
e=$(date +%s.%N)
printf 'ffmpeg -ss T -frames:v 1: %s ms a frame\n' "$(echo "scale=1; ($e - $s) * 1000 / 20" | bc -l)"
VANTRO_FIXTURES="$fixtures" "$ours" --benchmark_filter='BM_Rgb|BM_FromYbr'
