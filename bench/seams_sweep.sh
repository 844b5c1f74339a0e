#!/usr/bin/env bash
# Every kind of coded span between copies, as a user would build them: PAL and NTSC MPEG-2
# program streams made by ffmpeg (a test card with noise at 8 Mbit/s, mandelbrot with noise at
# 2 Mbit/s, moving sierpinski detail at 3 Mbit/s), edited at 5 Mbit/s frame-accurately, so that
# each coded span (dissolve, wipe, fade-in, fade-out, still) has a copy above the output's rate
# on one side and one below it on the other, both ways round. Each list goes into a program and
# a transport stream. Per output: the largest picture (access unit, zero runs included) against
# vbv_buffer_size, the zero stuffing, a walk of the buffer (bench/seam_check.py), `tsreport -b`'s
# smallest DTS-PCR on the transport stream, underflows in the edit's log, ffmpeg's strict decode
# and mpeg2dec. On the program stream the coded span is compared with the same frames of the
# list rendered from the decoded sources (render_list), and so is the encoder coding that span
# alone at the same bits a frame (luma PSNR and SSIM).
#   bench/seams_sweep.sh [BUILD_DIR] [RENDER_LIST]
# BUILD_DIR (a Release tree configured with -DVANTRO_BENCH=ON) defaults to build/rel. STANDARDS
# ("pal ntsc"; "hd" gives the same lists at 1920x1080i) and KINDS ("D W FI FO ST FOD") choose
# the rows; KEEP names a folder to keep the sources, lists and outputs in.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/rel}
render=${2:-$build/tests/render_list}
prog=$build/app/vantro
enc=$build/bench/encode_raw
tools=$PWD/bench
for t in "$prog" "$enc" "$render"; do [ -x "$t" ] || { echo "missing $t" >&2; exit 1; }; done
work=$(mktemp -d /dev/shm/vantro-sweep-XXXXXX)
trap '[ -n "${KEEP:-}" ] && mkdir -p "$KEEP" && cp "$work"/*.mpg "$work"/*.ts "$work"/*.edl "$KEEP"/ 2>/dev/null; rm -rf "$work"' EXIT
rate=5000000
FF=(ffmpeg -nostdin -v error -threads 1)

# source NAME SIZE FPS GOP FILTER BITRATE
source() {
  "${FF[@]}" -f lavfi -i "$5=size=$2:rate=$3${7:-}" -f lavfi -i sine=frequency=440 -t 3 \
    -c:v mpeg2video -g "$4" -bf 2 -sc_threshold 1000000000 -b:v "$6" -minrate "$6" -maxrate "$6" -bufsize "$bufsize" \
    "${interlaced[@]}" \
    -c:a mp2 -b:a 128k -ar 48000 -muxrate 10080000 -f vob -y "$work/$1.mpg" 2> "$work/$1.ffmpeg.log" || {
    cat "$work/$1.ffmpeg.log" >&2; exit 1; }
  # ffmpeg's own rate control gives up on sierpinski's detail at this rate (its buffer underflows).
  local warned
  warned=$(grep -c -i underflow "$work/$1.ffmpeg.log" || true)
  [ "$warned" = 0 ] || echo "$1: ffmpeg reports $warned rc buffer underflows of its own"
}

# measure REF DIST FIRST COUNT W H: mean luma PSNR and SSIM of frames [FIRST, FIRST + COUNT).
measure() {
  local raw=(-f rawvideo -pix_fmt yuv420p -s "$5x$6" -r 25) fb=$(( $5 * $6 * 3 / 2 ))
  dd if="$1" of="$work/a.yuv" bs=$fb skip="$3" count="$4" status=none
  dd if="$2" of="$work/b.yuv" bs=$fb skip="$3" count="$4" status=none
  "${FF[@]}" "${raw[@]}" -i "$work/b.yuv" "${raw[@]}" -i "$work/a.yuv" \
    -lavfi "[0:v]split[x][y];[1:v]split[p][q];[x][p]psnr=stats_file=$work/psnr.log;[y][q]ssim=stats_file=$work/ssim.log" \
    -f null - 2>/dev/null
  python3 - "$work/psnr.log" "$work/ssim.log" <<'EOF'
import math, sys
mse = [float(f.split(':')[1]) for l in open(sys.argv[1]) for f in l.split() if f.startswith('mse_y:')]
ssim = [float(f.split(':')[1]) for l in open(sys.argv[2]) for f in l.split() if f.startswith('Y:')]
print(f"{10 * math.log10(255 * 255 / max(sum(mse) / len(mse), 1e-9)):5.2f}/{sum(ssim) / len(ssim):.3f} "
      f"(min {min(10 * math.log10(255 * 255 / max(m, 1e-9)) for m in mse):5.2f})")
EOF
}

# judge OUT LOG FMT FIRST END: one cell of the table; pictures [FIRST, END) in stream order are
# about the coded span, whose zero stuffing is given apart from the copies'.
judge() {
  local out=$1 log=$2 fmt=$3 check strict m2d ts=""
  check=$(python3 "$tools/seam_check.py" "$out" "$4" "$5")
  strict=$("${FF[@]}" -err_detect explode -i "$out" -f null - 2>&1 | head -c 120 || true)
  if [ "$fmt" = T ]; then
    "${FF[@]}" -i "$out" -map 0:v:0 -c copy -f mpeg2video -y "$work/v.m2v"
    mpeg2dec -o null "$work/v.m2v" > /dev/null 2>&1 && m2d=ok || m2d=FAIL
    ts=$(tsreport -b "$out" 2>&1 | python3 -c '
import re, sys
stream, low = None, None
for line in sys.stdin:
    m = re.match(r"Stream (\d+): PID \S+ \(\s*\d+\), (.*)", line)
    if m: stream = m.group(2); continue
    m = re.search(r"Minimum difference was\s+(-?\d+)t", line)
    if m and stream and "video" in stream.lower(): low = int(m.group(1)) if low is None else min(low, int(m.group(1)))
print("dts-pcr " + ("?" if low is None else str(low)) + (" LATE" if low is not None and low < 0 else ""))')
  else
    mpeg2dec -s -o null "$out" > /dev/null 2>&1 && m2d=ok || m2d=FAIL
  fi
  python3 - "$check" "$(grep -c -i underflow "$log" || true)" "${strict:-}" "$m2d" "$ts" <<'EOF'
import re, sys
check, under, strict, m2d, ts = sys.argv[1:6]
m = re.search(r'buffer (\d+) .*zero stuffing \d+ \(([\d.]+) %\) largest (\d+) over buffer (\d+)', check)
span = [l.split() for l in check.splitlines() if re.match(r'\d+ [IPB] ', l)]
spanz = 100.0 * sum(int(p[3]) for p in span) / max(1, sum(int(p[2]) for p in span))
w = re.search(r'walk: (\d+) underflows, (\d+) overflows, (\d+) delays off', check)
# An output whose pictures all say 0xFFFF is walked as a buffer that fills until full: its
# underflows, and pictures of the other convention (m).
v = re.search(r'walk \(0xFFFF[^)]*\): (\d+) underflows, (\d+) delays not 0xFFFF', check)
buf, zeros, largest, over = (m.group(i) for i in range(1, 5)) if m else ('?',) * 4
bad = []
if over != '0': bad.append('BIG')
# The copies below the rate carry the zeros that bring them up to it: given, not judged here.
note = ' (copies >= 10 % zeros)' if m and float(zeros) >= 10 else ''
if w and (w.group(1) != '0' or w.group(2) != '0'): bad.append('WALK')
if v and (v.group(1) != '0' or v.group(2) != '0'): bad.append('WALK')
if under != '0': bad.append('LOG')
if strict: bad.append('STRICT')
if m2d != 'ok': bad.append('MPEG2DEC')
if 'LATE' in ts: bad.append('LATE')
walk = f"u{w.group(1)}/o{w.group(2)}" if w else f"0xFFFF u{v.group(1)}/m{v.group(2)}" if v else 'walk?'
if spanz >= 10: bad.append('SPANZEROS')
print(f"buf {int(buf) // 1024 if buf != '?' else '?'}K max {largest} z {zeros}% span z {spanz:.1f}% {walk} {ts} "
      f"{'ok' if not bad else 'FAIL ' + ','.join(bad)}{note}")
EOF
}

# row STD NAME FIRST COUNT LINES...: edits the list into PS and TS, judges both, and compares
# the coded span [FIRST, FIRST + COUNT) (display order) with the same frames coded alone.
row() {
  local std=$1 name=$2 first=$3 count=$4 w h tcc
  shift 4
  case $std in pal) w=720 h=576 tcc=25 ;; ntsc) w=720 h=480 tcc=29.97 ;; hd) w=1920 h=1080 tcc=25 ;; esac
  { printf '# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = %s\n' $tcc; printf '%s\n' "$@"; } > "$work/$std-$name.edl"
  local cells=() fmt ext
  for fmt in P T; do
    ext=$([ $fmt = T ] && echo ts || echo mpg)
    local out=$work/$std-$name.$ext
    rm -f "$work"/*.idx
    if ! "$prog" /format:$fmt /vbitrate:$rate "$work/$std-$name.edl" "$out" > "$work/run.log" 2>&1; then
      cells+=("edit FAILED: $(tail -1 "$work/run.log")")
      continue
    fi
    cells+=("$(judge "$out" "$work/run.log" $fmt "$first" $(( first + count )))")
  done
  local quality="-"
  if [ -f "$work/$std-$name.mpg" ] && [ "$count" -gt 0 ] && [ "$std" != hd ]; then
    local fb=$(( w * h * 3 / 2 ))
    "${FF[@]}" -i "$work/$std-$name.mpg" -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y "$work/out.yuv"
    if "$render" "$work/$std-$name.edl" "$work/ref.y4m" "$work/ref.wav" --clock video --no-audio > /dev/null 2>&1; then
      "${FF[@]}" -i "$work/ref.y4m" -f rawvideo -pix_fmt yuv420p -y "$work/ref.yuv"
      dd if="$work/ref.yuv" of="$work/span.yuv" bs=$fb skip="$first" count="$count" status=none
      # encode_raw codes at 25 frames/s: the same bits a frame at 29.97.
      local alone_rate=$rate
      [ "$std" = pal ] || alone_rate=$(( rate * 25 * 1001 / 30000 ))
      "$enc" "$work/span.yuv" $w $h "$count" "$alone_rate" "$work/alone.m2v" progressive > /dev/null
      "${FF[@]}" -i "$work/alone.m2v" -f rawvideo -pix_fmt yuv420p -y "$work/alone_d.yuv"
      { dd if="$work/ref.yuv" bs=$fb count="$first" status=none; cat "$work/alone_d.yuv"; } > "$work/alone.yuv"
      quality="edited $(measure "$work/ref.yuv" "$work/out.yuv" "$first" "$count" $w $h)"
      quality+=" alone $(measure "$work/ref.yuv" "$work/alone.yuv" "$first" "$count" $w $h)"
    else
      quality="render_list failed"
    fi
  fi
  printf '%-4s %-8s | PS %s | TS %s | %s\n' "$std" "$name" "${cells[0]}" "${cells[1]:-}" "$quality"
}

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), output 5 Mbit/s (hd 15), frame-accurate"
for std in ${STANDARDS:-pal ntsc}; do
  interlaced=() bufsize=1835008 rate=5000000 hirate=8M lorate=2M
  case $std in
    pal) size=720x576 fps=25 gop=12 n=25 ;;
    ntsc) size=720x480 fps=30000/1001 gop=15 n=30 ;;
    # 1920x1080 top field first at 25 frames/s, the MP@HL
    # buffer, copies at 25 and 10 Mbit/s around a 15 Mbit/s output; no quality column.
    hd) size=1920x1080 fps=25 gop=12 n=25 bufsize=9781248 rate=15000000 hirate=25M lorate=10M
        interlaced=(-flags +ilme+ildct -top 1) ;;
  esac
  suffix=; [ $std = hd ] && suffix=",interlace=scan=tff"
  source "$std-hi" $size $fps $gop testsrc2 $hirate ",noise=alls=12:allf=t$suffix"
  source "$std-lo" $size $fps $gop mandelbrot $lorate ",noise=alls=8:allf=t$suffix"
  [ $std = hd ] || source "$std-sier" $size $fps $gop sierpinski 3M ":seed=1"
  "${FF[@]}" -f lavfi -i "testsrc2=size=$size:rate=1" -frames:v 1 -y "$work/$std-still.jpg"
  hi=$work/$std-hi.mpg lo=$work/$std-lo.mpg sier=$work/$std-sier.mpg still=$work/$std-still.jpg
  two=$(( 2 * n ))
  for kind in ${KINDS:-D W FI FO ST FOD}; do
    for way in up down; do
      # up: the copy before is below the rate, the one after above; down the other way round.
      if [ $way = up ]; then a=$lo b=$hi; else a=$hi b=$lo; fi
      case $kind in
        D | W)
          t=$([ $kind = D ] && echo D || echo W0)
          row $std "$kind-$way" $n $n "\"$a\" VA C 0 $n" "\"$a\" VA C $n $n" "\"$b\" VA $t $n 0 $two" ;;
        FO) row $std "$kind-$way" $n $n "\"$a\" VA C 0 $n" "\"$a\" VA FO $n $two" "\"$b\" VA C 0 $n" ;;
        FI) row $std "$kind-$way" $n $n "\"$a\" VA C 0 $n" "\"$b\" VA FI $n $two" "\"$b\" VA C $two $(( 3 * n - 1 ))" ;;
        ST) row $std "$kind-$way" $n $n "\"$a\" VA C 0 $n" "\"$still\" V C 0 $n" "\"$b\" VA C 0 $n" ;;
        FOD) [ $way = up ] && [ $std != hd ] && row $std "FO-detail" $n $n "\"$sier\" VA C 0 $n" "\"$sier\" VA FO $n $two" "\"$hi\" VA C 0 $n" ;;
      esac
    done
  done
done
