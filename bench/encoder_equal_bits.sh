#!/usr/bin/env bash
# The video encoder against ffmpeg's mpeg2video at equal bits, in the same run: a pan over a
# texture that correlates over a few samples (the enc_pan fixture) and three SD clips
# (testsrc2, mandelbrot, sierpinski), 720x576, 25 Hz, N = 12, M = 3, one thread each. All are
# progressive pictures, coded as the editor codes a progressive source: frame-only.
#
# Ours codes each clip at RATE; ffmpeg (-g 12 -bf 2 -threads 1, constant rate) codes it at three
# rates around ours, and its luma PSNR is interpolated linearly in log bytes at our byte count,
# so "delta" is ours minus ffmpeg's at equal bytes. Both are decoded by ffmpeg and compared with
# the source by its psnr filter (the average luma PSNR). Frames per second are CPU seconds (user
# and system) of the whole command, each coding from a file in /dev/shm: on a shared machine
# they vary less than wall times.
#   bench/encoder_equal_bits.sh [BUILD_DIR] [RATE]
# BUILD_DIR defaults to build/release (configured with -DVANTRO_BENCH=ON), RATE to 6000000.
# ENCODE_RAW names another encode_raw program (a tree built differently), SEARCH=full selects the
# full search, FRAMES the SD clips' length (50).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
rate=${2:-6000000}
enc=${ENCODE_RAW:-$build/bench/encode_raw}
frames=${FRAMES:-50}
search=${SEARCH:-}
fixtures=${VANTRO_FIXTURES:-$PWD/build/fixtures}
[ -x "$enc" ] || cmake --build "$build" --target encode_raw >/dev/null
work=$(mktemp -d /dev/shm/vantro-eqbits-XXXXXX)
trap 'rm -rf "$work"' EXIT
W=720 H=576

# cpu FILE COMMAND...: runs the command, writes its user + system CPU seconds to FILE.
cpu() {
  local out=$1 rc=0
  shift
  /usr/bin/time -f "%U %S" -o "$out" "$@" || rc=$?
  awk '{s = $1 + $2} END {print s}' "$out" > "$out.sum"
  mv "$out.sum" "$out"
  return $rc
}

# psnr DECODABLE RAW: the average luma PSNR of the decoded stream against the raw clip.
# The decode goes to a raw file first: both inputs of the comparison then count frames alike.
psnr() {
  ffmpeg -nostdin -v error -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y "$work/decoded.yuv"
  ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s ${W}x${H} -r 25 -i "$work/decoded.yuv" \
    -f rawvideo -pix_fmt yuv420p -s ${W}x${H} -r 25 -i "$2" \
    -lavfi "[0:v][1:v]psnr=stats_file=$work/psnr.log" -f null - 2>/dev/null
  awk '{for(i=1;i<=NF;i++) if($i ~ /^mse_y:/){split($i,a,":"); s+=a[2]; n++}} END{printf "%.3f\n", 10*log(255*255/(s/n))/log(10)}' "$work/psnr.log"
}

# peer RAW N RATE OUT: ffmpeg's stream at RATE; prints its CPU time.
peer() {
  cpu "$work/peer.time" ffmpeg -nostdin -v error -threads 1 -f rawvideo -pix_fmt yuv420p -s ${W}x${H} -r 25 -i "$1" -frames:v "$2" \
    -threads 1 -c:v mpeg2video -g 12 -bf 2 -sc_threshold 1000000000 -b:v "$3" -minrate "$3" -maxrate "$3" \
    -bufsize 1835008 -f mpeg2video -y "$4" 2>/dev/null ||
    cpu "$work/peer.time" ffmpeg -nostdin -v error -threads 1 -f rawvideo -pix_fmt yuv420p -s ${W}x${H} -r 25 -i "$1" -frames:v "$2" \
      -threads 1 -c:v mpeg2video -g 12 -bf 2 -sc_threshold 1000000000 -b:v "$3" -maxrate "$3" \
      -bufsize 1835008 -f mpeg2video -y "$4"
  cat "$work/peer.time"
}

clip() {
  local name=$1 raw=$2 n=$3
  local ours=$work/$name.ours.m2v
  local wall ob op
  cpu "$work/ours.time" "$enc" "$raw" $W $H "$n" "$rate" "$ours" $search progressive >/dev/null
  wall=$(cat "$work/ours.time")
  ob=$(stat -c %s "$ours")
  op=$(psnr "$ours" "$raw")
  # The peer at three rates around ours, then at our bytes.
  local pts="" pw=""
  for f in 0.7 1.0 1.4; do
    local r out w b p
    r=$(printf '%.0f' "$(echo "$rate * $f" | bc -l)")
    out=$work/$name.peer.$f.m2v
    w=$(peer "$raw" "$n" "$r" "$out")
    b=$(stat -c %s "$out")
    p=$(psnr "$out" "$raw")
    pts="$pts $b $p"
    [ "$f" = 1.0 ] && pw=$w
  done
  python3 - "$name" "$n" "$ob" "$op" "$wall" "$pw" $pts <<'EOF'
import math, sys
name, n, ob, op, wall, pw = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
v = list(map(float, sys.argv[7:]))
pts = sorted(zip(v[0::2], v[1::2]))
x = math.log(ob)
# Linear in log bytes between the two points around ours (extrapolated from the nearest pair).
(b0, p0), (b1, p1) = (pts[0], pts[1]) if x <= math.log(pts[1][0]) else (pts[1], pts[2])
peer = p0 + (p1 - p0) * (x - math.log(b0)) / (math.log(b1) - math.log(b0))
print(f"{name:12s} ours {ob:9d} B {op:6.2f} dB {n / wall:6.1f} fps | ffmpeg at equal bytes {peer:6.2f} dB "
      f"{n / pw:6.1f} fps | delta {op - peer:+6.2f} dB, speed {pw / wall:4.2f}x")
EOF
}

pan=$work/pan.yuv
if [ -f "$fixtures/enc_pan.yuv" ]; then
  cp "$fixtures/enc_pan.yuv" "$pan"
else
  ffmpeg -nostdin -v error -f lavfi -i "color=c=gray:s=1280x720:r=25,noise=alls=100:allf=u,gblur=sigma=3,eq=contrast=6,trim=end_frame=1,loop=loop=29:size=1:start=0,crop=720:576:x='4*n':y='2*n'" \
    -frames:v 30 -pix_fmt yuv420p -f rawvideo "$pan"
fi
echo "rate $rate bit/s, $(nproc) cores, search ${search:-seeded}"
clip pan "$pan" 30
for src in testsrc2 mandelbrot sierpinski; do
  raw=$work/$src.yuv
  ffmpeg -nostdin -v error -f lavfi -i "$src=size=${W}x${H}:rate=25" -frames:v "$frames" -pix_fmt yuv420p -f rawvideo "$raw"
  clip "$src" "$raw" "$frames"
done
