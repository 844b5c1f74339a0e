#!/usr/bin/env bash
# Quality of the pictures a frame-accurate cut re-codes at its ends: the head from IN up to the
# first copied GOP and the tail from the GOP that holds OUT. Each output frame is compared with
# the source's own decoded frame (both decoded by ffmpeg); frames the cut copied as they stand
# compare equal and are left out, so what is listed is the re-coded pictures and the copied ones
# that predict from them. Sources are ffmpeg-made program streams (PAL and NTSC test cards with
# noise, moving high-detail sierpinski and mandelbrot), cut at their own rate and at a lower one.
#   bench/recode_ends.sh [BUILD_DIR] [IN OUT]
# BUILD_DIR (a Release tree) defaults to build/rel; IN and OUT are frames (default 17 and 56: both
# inside a GOP, the last picture shown before OUT a B picture). Prints one line per source and rate: the head's and the tail's
# frames, their mean and worst luma PSNR, and the frames under 35 dB.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/rel}
in=${2:-17}
out=${3:-56}
prog=$build/app/vantro
[ -x "$prog" ] || { echo "missing $prog" >&2; exit 1; }
work=$(mktemp -d /dev/shm/vantro-recode-XXXXXX)
trap 'rm -rf "$work"' EXIT

FF=(ffmpeg -nostdin -v error -threads 1)
V=(-c:v mpeg2video -g 12 -bf 2 -sc_threshold 1000000000 -t 3)
A=(-f lavfi -i sine=frequency=440 -t 3 -c:a mp2 -b:a 128k -ar 48000)
# name size rate filter bitrate gop
make_source() {
  local name=$1 size=$2 rate=$3 filter=$4 bits=$5 gop=$6 buf=$7
  "${FF[@]}" -f lavfi -i "$filter=size=$size:rate=$rate${8:-}" "${A[@]}" "${V[@]}" -g "$gop" \
    -b:v "$bits" -minrate "$bits" -maxrate "$bits" -bufsize "$buf" -f vob "$work/$name.mpg"
}

# cut_at NAME SIZE RATE: the cut at the source's rate (RATE empty) or at RATE bit/s.
cut_at() {
  local name=$1 w=${2%x*} h=${2#*x} rate=$3
  local opts=()
  [ -n "$rate" ] && opts=(/vbitrate:"$rate")
  rm -f "$work/$name.mpg.idx"
  "$prog" /in:"$in" /out:"$out" "${opts[@]}" "$work/$name.mpg" "$work/out.mpg" > "$work/run.log" 2>&1 ||
    { echo "$name ${rate:-own}: the cut failed"; tail -3 "$work/run.log"; return; }
  local strict underflow
  strict=$("${FF[@]}" -err_detect explode -i "$work/out.mpg" -f null - 2>&1 | head -c 200 || true)
  underflow=$(grep -c -i underflow "$work/run.log" || true)
  "${FF[@]}" -i "$work/out.mpg" -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y "$work/out.yuv"
  [ -f "$work/$name.yuv" ] ||
    "${FF[@]}" -i "$work/$name.mpg" -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y "$work/$name.yuv"
  local fb=$(( w * h * 3 / 2 ))
  dd if="$work/$name.yuv" of="$work/ref.yuv" bs=$fb skip="$in" count=$(( out - in )) status=none
  "${FF[@]}" -f rawvideo -pix_fmt yuv420p -s "$2" -i "$work/out.yuv" -f rawvideo -pix_fmt yuv420p -s "$2" \
    -i "$work/ref.yuv" -lavfi "psnr=stats_file=$work/psnr.log" -f null - 2>/dev/null
  local bytes
  bytes=$(stat -c %s "$work/out.mpg")
  "${FF[@]}" -i "$work/$name.mpg" -map 0:v:0 -c copy -f mpeg2video -y "$work/src.m2v"
  python3 - "$work/psnr.log" "$work/src.m2v" "$in" "$out" "$name ${rate:-own}" "$bytes" "$underflow" "$strict" <<'EOF'
import math, sys
log, es, first, last, name, size, under, strict = sys.argv[1:9]
first, last = int(first), int(last)
mse = [float(f.split(':')[1]) for l in open(log) for f in l.split() if f.startswith('mse_y:')]
# A GOP holds the frames from the count of pictures in front of its header on (frame = that
# count + temporal_reference), up to the next GOP's.
data = open(es, 'rb').read()
gops, pictures, i = [], 0, 0
while (i := data.find(b'\x00\x00\x01', i)) >= 0 and i + 3 < len(data):
    code = data[i + 3]
    if code == 0xB8:
        gops.append(pictures)
    elif code == 0x00:
        pictures += 1
    i += 3
head_end = min([g for g in gops if g > first] + [last])
tail_start = max([g for g in gops if g < last] + [first])
def psnr(m):
    return 99.0 if m <= 0 else 10 * math.log10(255 * 255 / m)
def part(label, a, b):
    ms = [mse[f - first] for f in range(a, b) if 0 <= f - first < len(mse)]
    if not ms:
        return f"{label} none"
    return f"{label} {a}-{b - 1} mean {psnr(sum(ms) / len(ms)):5.2f} min {min(psnr(m) for m in ms):5.2f}"
rest = [mse[f - first] for f in range(head_end, tail_start) if 0 <= f - first < len(mse)]
low = ' '.join(f"{first + k}:{psnr(m):.1f}" for k, m in enumerate(mse) if psnr(m) < 35)
print(f"{name:<16} {part('head', first, head_end)} | {part('tail', max(tail_start, head_end), last)} | "
      f"between min {min([psnr(m) for m in rest] + [99]):5.2f} | {size} B, underflow {under}"
      + (f", STRICT: {strict}" if strict else "") + (f" | <35: {low}" if low else ""))
EOF
}

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), IN $in OUT $out"
make_source pal 720x576 25 testsrc2 6M 12 1835008 ",noise=alls=12:allf=t"
make_source ntsc 720x480 30000/1001 testsrc2 6M 15 1835008 ",noise=alls=12:allf=t"
make_source sier 720x576 25 sierpinski 8M 12 1835008 ":seed=1"
make_source mandel 720x576 25 mandelbrot 4M 12 1835008
cut_at pal 720x576 ""
cut_at pal 720x576 3000000
cut_at ntsc 720x480 ""
cut_at ntsc 720x480 3000000
cut_at sier 720x576 ""
cut_at sier 720x576 4000000
cut_at mandel 720x576 ""
cut_at mandel 720x576 2000000
