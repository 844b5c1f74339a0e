#!/usr/bin/env bash
# Times scene-change detection (the ".cut" task: cuts over every frame) as whole commands on one
# thread, page-cached, best of three, beside decoding the same file: our decode
# (decode_bench --decode for the elementary stream, --decode-container for the program
# stream), ffmpeg -threads 1, and ffmpeg with its scene detector (scdet). Detection runs first
# without the navigator's index file and then with it. Files: bench_sd.m2v (20 s SD
# interlaced), its program-stream copy, and scd_cuts_b2.m2v. Targets: detection <= 1.2x our
# decode's time and >= 1.5x the speed of the scdet run. Afterwards scd_compare.sh logs the
# cuts the program lists beside the frames ffmpeg's scdet and scene score name, per fixture.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fixtures="${VANTRO_FIXTURES:-$PWD/build/fixtures}"
tree="${VANTRO_BENCH_TREE:-build/rel}"
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
cmake --build "$tree" -j3 --target decode_bench scd_bench vantro >/dev/null
raw="$tree/bench/decode_bench"
scd="$tree/bench/scd_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Copies in a folder of this run: the index files the navigator writes beside them stay here.
cp "$fixtures/bench_sd.m2v" "$fixtures/scd_cuts_b2.m2v" "$work/"
ffmpeg -nostdin -v error -y -i "$work/bench_sd.m2v" -c copy -f vob "$work/bench_sd_ps.mpg"

seconds() {
  local s e
  s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}
best() {
  local b=999999 t
  for _ in 1 2 3; do
    t=$(seconds "$@"); b=$(echo "if ($t < $b) $t else $b" | bc -l)
  done
  echo "$b"
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }

printf '%-18s %10s %10s %10s %10s %10s %10s\n' file "scd-noidx" scd decode ffmpeg scdet "scd/decode"
for file in bench_sd.m2v bench_sd_ps.mpg scd_cuts_b2.m2v; do
  src="$work/$file"
  cat "$src" >/dev/null
  rm -f "$work"/*.idx "${src%.*}.idx"
  t_first=$(seconds "$scd" --scd "$src" "$work/out.cut")
  t_scd=$(best "$scd" --scd "$src" "$work/out.cut")
  case "$file" in
    *.m2v) t_dec=$(best "$raw" --decode "$src") ;;
    *) t_dec=$(best "$raw" --decode-container "$src") ;;
  esac
  t_ff=$(best ffmpeg -nostdin -v error -threads 1 -i "$src" -f null -)
  t_sc=$(best ffmpeg -nostdin -v error -threads 1 -i "$src" -vf scdet=threshold=10 -f null -)
  printf '%-18s %10.3f %10.3f %10.3f %10.3f %10.3f %10s\n' "$file" "$t_first" "$t_scd" "$t_dec" "$t_ff" "$t_sc" \
    "$(ratio "$t_scd" "$t_dec")"
  printf '%-18s scd vs decode %s (target <= 1.2), speed vs scdet %s (target >= 1.5), vs ffmpeg decode %s\n' "" \
    "$(ratio "$t_scd" "$t_dec")" "$(ratio "$t_sc" "$t_scd")" "$(ratio "$t_ff" "$t_scd")"
done

echo
VANTRO_BIN="$tree/app/vantro" VANTRO_FIXTURES="$fixtures" bash bench/scd_compare.sh
