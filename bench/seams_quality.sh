#!/usr/bin/env bash
# The coded spans of the seams lists against the encoder coding each span alone at the same
# rate: luma PSNR and SSIM of each, both against the same mix rendered from the decoded sources
# (render_list). The lists are those of the seams tests (352x288, 25 frames/s: copies above and
# below the output's rate around dissolves and fades, a dissolve into a kept copy whose buffer
# the span hands over to), edited frame-accurately into program streams by the program.
#   bench/seams_quality.sh [BUILD_DIR] [RENDER_LIST]
# BUILD_DIR (a Release tree configured with -DVANTRO_BENCH=ON) defaults to build/rel; it gives
# the program and encode_raw. RENDER_LIST defaults to BUILD_DIR/tests/render_list, else
# build/asan/tests/render_list. The fixtures come from VANTRO_FIXTURES (build/fixtures).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/rel}
render=${2:-$build/tests/render_list}
[ -x "$render" ] || render=build/asan/tests/render_list
prog=$build/app/vantro
enc=$build/bench/encode_raw
fixtures=${VANTRO_FIXTURES:-$PWD/build/fixtures}
for t in "$prog" "$enc" "$render"; do [ -x "$t" ] || { echo "missing $t" >&2; exit 1; }; done
work=$(mktemp -d /dev/shm/vantro-seamsq-XXXXXX)
trap 'rm -rf "$work"' EXIT
W=352 H=288

# measure REF DIST FIRST COUNT: mean luma PSNR and SSIM of frames [FIRST, FIRST + COUNT) of
# two raw clips.
measure() {
  local raw=(-f rawvideo -pix_fmt yuv420p -s ${W}x${H} -r 25)
  dd if="$1" of="$work/a.yuv" bs=$(( W * H * 3 / 2 )) skip="$3" count="$4" status=none
  dd if="$2" of="$work/b.yuv" bs=$(( W * H * 3 / 2 )) skip="$3" count="$4" status=none
  ffmpeg -nostdin -v error "${raw[@]}" -i "$work/b.yuv" "${raw[@]}" -i "$work/a.yuv" \
    -lavfi "[0:v]split[x][y];[1:v]split[p][q];[x][p]psnr=stats_file=$work/psnr.log;[y][q]ssim=stats_file=$work/ssim.log" \
    -f null - 2>/dev/null
  python3 - "$work/psnr.log" "$work/ssim.log" <<'EOF'
import math, sys
mse = [float(f.split(':')[1]) for l in open(sys.argv[1]) for f in l.split() if f.startswith('mse_y:')]
ssim = [float(f.split(':')[1]) for l in open(sys.argv[2]) for f in l.split() if f.startswith('Y:')]
psnr = [10 * math.log10(255 * 255 / max(m, 1e-9)) for m in mse]
print(f"{10 * math.log10(255 * 255 / (sum(mse) / len(mse))):6.2f} dB (min {min(psnr):5.2f}) SSIM {sum(ssim) / len(ssim):.4f}")
EOF
}

# span NAME RATE FIRST COUNT LINES...: edits the list at RATE, renders it, and compares the
# span [FIRST, FIRST + COUNT) of the output with the same frames coded alone.
span() {
  local name=$1 rate=$2 first=$3 count=$4
  shift 4
  { printf '# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n'; printf '%s\n' "$@"; } > "$work/list.edl"
  "$prog" /format:P /vbitrate:"$rate" "$work/list.edl" "$work/out.mpg" > "$work/run.log" 2>&1 ||
    { echo "$name: the edit failed"; tail -5 "$work/run.log"; return; }
  ffmpeg -nostdin -v error -i "$work/out.mpg" -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y "$work/out.yuv"
  "$render" "$work/list.edl" "$work/ref.y4m" "$work/ref.wav" --clock video --no-audio > /dev/null 2>&1 ||
    { echo "$name: render_list failed"; return; }
  ffmpeg -nostdin -v error -i "$work/ref.y4m" -f rawvideo -pix_fmt yuv420p -y "$work/ref.yuv"
  dd if="$work/ref.yuv" of="$work/span.yuv" bs=$(( W * H * 3 / 2 )) skip="$first" count="$count" status=none
  "$enc" "$work/span.yuv" $W $H "$count" "$rate" "$work/alone.m2v" progressive > /dev/null
  ffmpeg -nostdin -v error -i "$work/alone.m2v" -f rawvideo -pix_fmt yuv420p -y "$work/alone_d.yuv"
  # The span alone starts at frame 0 of its own clip: put it where the span stands.
  { dd if="$work/ref.yuv" bs=$(( W * H * 3 / 2 )) count="$first" status=none; cat "$work/alone_d.yuv"; } > "$work/alone.yuv"
  local edited alone
  edited=$(measure "$work/ref.yuv" "$work/out.yuv" "$first" "$count")
  alone=$(measure "$work/ref.yuv" "$work/alone.yuv" "$first" "$count")
  printf '%-34s frames %3d-%3d at %7d bit/s | edited %s | alone %s\n' "$name" "$first" $((first + count - 1)) "$rate" \
    "$edited" "$alone"
}

f=$fixtures
echo "$(nproc) cores"
span "lo copy, dissolve 25 into hi" 3000000 50 25 \
  "\"$f/seam_lo.mpg\" VA C 00:00:00:00 00:00:02:00" "\"$f/seam_lo.mpg\" VA C 00:00:02:00 00:00:02:00" \
  "\"$f/seam_hi.mpg\" VA D 25 00:00:00:00 00:00:02:00"
span "hi copy, fade-out 25, lo copy" 3000000 25 25 \
  "\"$f/seam_hi.mpg\" VA C 00:00:00:00 00:00:01:00" "\"$f/seam_hi.mpg\" VA FO 00:00:01:00 00:00:02:00" \
  "\"$f/seam_lo.mpg\" VA C 00:00:00:00 00:00:01:00"
span "lo copy, fade-out 25 (moving detail)" 3000000 25 25 \
  "\"$f/seam_lo.mpg\" VA C 00:00:00:00 00:00:01:00" "\"$f/seam_lo.mpg\" VA FO 00:00:01:00 00:00:02:00"
span "closed copy, dissolve 24, kept copy" 5000000 25 24 \
  "\"$f/seam_closed.mpg\" VA C 00:00:00:00 00:00:01:00" "\"$f/seam_closed.mpg\" VA C 00:00:01:00 00:00:01:00" \
  "\"$f/seam_closed.mpg\" VA D 24 00:00:01:01 00:00:02:20"
span "closed copy, dissolve 24, re-coded head" 5000000 25 24 \
  "\"$f/seam_closed.mpg\" VA C 00:00:00:00 00:00:01:00" "\"$f/seam_closed.mpg\" VA C 00:00:01:00 00:00:01:00" \
  "\"$f/seam_closed.mpg\" VA D 24 00:00:01:07 00:00:02:24"
span "  its re-coded head (4 pictures)" 5000000 49 4 \
  "\"$f/seam_closed.mpg\" VA C 00:00:00:00 00:00:01:00" "\"$f/seam_closed.mpg\" VA C 00:00:01:00 00:00:01:00" \
  "\"$f/seam_closed.mpg\" VA D 24 00:00:01:07 00:00:02:24"
