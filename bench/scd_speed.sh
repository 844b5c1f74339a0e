#!/usr/bin/env bash
# Times scene-change detection (the ".cut" task: cuts over every frame) as whole commands on one
# thread, page-cached, best of three, beside decoding the same file: our decode
# (decode_bench --decode for the elementary stream, --decode-container for the program
# stream), ffmpeg -threads 1, and ffmpeg with its scene detector (scdet). Detection runs first
# without the navigator's index file and then with it. Files: bench_sd.m2v (20 s SD
# interlaced), its program-stream copy, and scd_cuts_b2.m2v. Targets: detection <= 1.2x our
# decode's time and >= 1.5x the speed of the scdet run. Then the 10-minute SD stream on four
# cores against scdet (see below). Afterwards scd_compare.sh logs the
# cuts the program lists beside the frames ffmpeg's scdet and scene score name, per fixture.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fixtures="${VANTRO_FIXTURES:-$PWD/build/fixtures}"
tree="${VANTRO_BENCH_TREE:-build/rel}"
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
cmake --build "$tree" -j2 --target decode_bench scd_bench vantro >/dev/null
raw="$tree/bench/decode_bench"
scd="$tree/bench/scd_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Copies in a folder of this run: the index files the navigator writes beside them stay here.
if [ "${SCD_LONG_ONLY:-0}" != 1 ]; then
  cp "$fixtures/bench_sd.m2v" "$fixtures/scd_cuts_b2.m2v" "$work/"
  ffmpeg -nostdin -v error -y -i "$work/bench_sd.m2v" -c copy -f vob "$work/bench_sd_ps.mpg"
fi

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

short_files=(bench_sd.m2v bench_sd_ps.mpg scd_cuts_b2.m2v)
[ "${SCD_LONG_ONLY:-0}" = 1 ] && short_files=()
[ ${#short_files[@]} -gt 0 ] &&
  printf '%-18s %10s %10s %10s %10s %10s %10s\n' file "scd-noidx" scd decode ffmpeg scdet "scd/decode"
for file in "${short_files[@]}"; do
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

# The 10-minute SD stream (bench_edit.vob, made as bench/editor_bench.sh makes it), on the
# cores BENCH_CORES names (default 0-3, four cores): wall and CPU seconds (user + system) of
# the detection on one thread (QKZ_SCD_THREADS=1) and on every core of the set, beside ffmpeg
# with its scene detector on the same cores, best of BENCH_ROUNDS (default 3) by wall time,
# the three taking turns within each round.
# Targets: wall at most half of scdet's, CPU at most 0.4x its CPU. SCD_LONG_FILE names another
# copy of that stream (made there when missing); SCD_LONG_ONLY=1 runs this part alone.
# SCD_BASE_BIN names an earlier build of the program, timed on every core of the set in the same
# rounds (its list compared with ours).
long="${SCD_LONG_FILE:-$fixtures/bench_edit.vob}"
if [ ! -s "$long" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 600 -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835008 -g 12 -bf 2 -sc_threshold 1000000000 \
    -c:a mp2 -b:a 192k -f vob "$long"
fi
cp "$long" "$work/long.vob"
cat "$work/long.vob" >/dev/null
cores="${BENCH_CORES:-0-3}"
rounds="${BENCH_ROUNDS:-3}"
# One timed run: "wall cpu" (CPU = user + system).
timed_once() {
  /usr/bin/time -o "$work/time.txt" -f "%e %U %S" taskset -c "$cores" "$@" >/dev/null 2>&1 || true
  tail -1 "$work/time.txt" | awk '{print $1, $2 + $3}'
}
# Keeps the run of a pair "wall cpu" with the lower wall time.
better() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (y[1] < x[1] ? b : a) }'; }
"$tree/app/vantro" "$work/long.vob" "$work/long.cut" >/dev/null 2>&1 || true  # the navigator's first run
load_before=$(uptime | sed 's/.*load average: //')
# The rounds take the three runs in turn, so that a change of load meets all of them alike.
one="999 0" all="999 0" sc="999 0" base="999 0"
base_bin="${SCD_BASE_BIN:-}"
for _ in $(seq "$rounds"); do
  one=$(better "$one" "$(QKZ_SCD_THREADS=1 timed_once "$tree/app/vantro" "$work/long.vob" "$work/one.cut")")
  all=$(better "$all" "$(timed_once "$tree/app/vantro" "$work/long.vob" "$work/all.cut")")
  [ -n "$base_bin" ] && base=$(better "$base" "$(timed_once "$base_bin" "$work/long.vob" "$work/base.cut")")
  sc=$(better "$sc" "$(timed_once ffmpeg -nostdin -v error -i "$work/long.vob" -vf scdet=threshold=10 -f null -)")
done
read -r one_w one_c <<<"$one"
read -r all_w all_c <<<"$all"
read -r sc_w sc_c <<<"$sc"
cmp -s "$work/one.cut" "$work/all.cut" && same=yes || same=NO
echo
echo "10-minute SD (bench_edit.vob), cores $cores, $(nproc) online, load before $load_before, after $(uptime | sed 's/.*load average: //')"
printf '%-26s %10s %10s\n' run "wall s" "CPU s"
printf '%-26s %10.2f %10.2f\n' "scd, one thread" "$one_w" "$one_c" "scd, every core of the set" "$all_w" "$all_c" \
  "ffmpeg scdet" "$sc_w" "$sc_c"
printf 'wall vs scdet %s (target <= 0.5), CPU vs scdet %s (target <= 0.4), lists of one thread and all the same: %s\n' \
  "$(ratio "$all_w" "$sc_w")" "$(ratio "$all_c" "$sc_c")" "$same"
if [ -n "$base_bin" ]; then
  read -r base_w base_c <<<"$base"
  cmp -s "$work/base.cut" "$work/all.cut" && base_same=yes || base_same=NO
  printf '%-26s %10.2f %10.2f\n' "earlier build, every core" "$base_w" "$base_c"
  printf 'earlier build: wall vs scdet %s, CPU vs scdet %s; its list the same: %s\n' \
    "$(ratio "$base_w" "$sc_w")" "$(ratio "$base_c" "$sc_c")" "$base_same"
fi

[ "${SCD_LONG_ONLY:-0}" = 1 ] && exit 0
echo
VANTRO_BIN="$tree/app/vantro" VANTRO_FIXTURES="$fixtures" bash bench/scd_compare.sh
