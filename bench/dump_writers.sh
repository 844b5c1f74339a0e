#!/usr/bin/env bash
# Times DUMP's frame writers over 100 720x576 testsrc2 frames with hyperfine:
#   JPEG: our QKZ_RGBImage::saveToJPEG against cjpeg -quality 75 (target: ours <= 100%);
#   BMP and TIFF: our writers against cp of files of the same size (target: <= 150%).
# Builds the optimised tree first. Never run by CI.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
for tool in hyperfine cjpeg; do
  command -v "$tool" >/dev/null || { apt-get update && apt-get install -y --no-install-recommends hyperfine libjpeg-turbo-progs; }
done
root=$PWD
fixtures="$root/build/fixtures"
bash tests/fixtures/make-fixtures.sh "$fixtures" >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
cmake --build build/release -j"$(nproc)" --target dump_writers_bench
bin="$root/build/release/bench/dump_writers_bench"

work="$root/build/bench-dump"
frames="$work/frames"
if [ ! -f "$frames/f100.ppm" ]; then
  rm -rf "$frames"
  mkdir -p "$frames"
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=720x576:rate=25 -frames:v 100 \
    -pix_fmt rgb24 -start_number 1 "$frames/f%03d.ppm"
fi
out="$work/out"
mkdir -p "$out"

hyperfine --warmup 2 --prepare "rm -rf '$out' && mkdir -p '$out'" \
  -n ours-jpeg "'$bin' --save jpg '$out' '$frames'/*.ppm" \
  -n cjpeg "for f in '$frames'/*.ppm; do cjpeg -quality 75 -outfile '$out'/\$(basename \$f .ppm).jpg \$f; done"

# Files of the sizes our BMP and TIFF writers produce, for cp to copy.
"$bin" --save bmp "$out" "$frames/f001.ppm"
"$bin" --save tif "$out" "$frames/f001.ppm"
for kind in bmp tif; do
  same="$work/same-$kind"
  if [ ! -f "$same/f100.$kind" ]; then
    mkdir -p "$same"
    for i in $(seq -f %03g 1 100); do head -c "$(stat -c %s "$out/f001.$kind")" /dev/urandom > "$same/f$i.$kind"; done
  fi
done
# Writing only (one frame read, written 100 times) against cp, with the start-up alone (0
# copies) to subtract; then DUMP's whole path.
hyperfine --warmup 2 --prepare "rm -rf '$out' && mkdir -p '$out'" \
  -n ours-start-up "'$bin' --write bmp '$out' 0 '$frames/f001.ppm'" \
  -n ours-bmp-write "'$bin' --write bmp '$out' 100 '$frames/f001.ppm'" \
  -n cp-bmp-size "cp '$work'/same-bmp/* '$out'/" \
  -n ours-tiff-write "'$bin' --write tif '$out' 100 '$frames/f001.ppm'" \
  -n cp-tiff-size "cp '$work'/same-tif/* '$out'/" \
  -n ours-bmp-read-and-write "'$bin' --save bmp '$out' '$frames'/*.ppm" \
  -n ours-tiff-read-and-write "'$bin' --save tif '$out' '$frames'/*.ppm"
