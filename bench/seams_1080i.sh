#!/usr/bin/env bash
# Coded spans between copies at 1920x1080 interlaced: two short MPEG-2 program streams made by
# ffmpeg (testsrc2 and mandelbrot with noise, 25 frames/s top field first, constant 15 Mbit/s,
# the MP@HL buffer), a list of a copy, a dissolve, a copy, a wipe and a copy, edited
# frame-accurately into a program stream and a transport stream by the program. For each
# output: the largest picture (access unit, zero runs included) against vbv_buffer_size, the
# zero stuffing, a walk of the buffer (bench/seam_check.py), `tsreport -b`'s late units (DTS
# before PCR) on the transport stream, ffmpeg's strict decode and mpeg2dec.
#   bench/seams_1080i.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR defaults to build/rel (a Release tree), SECONDS (each source's length) to 3. KEEP
# names a folder to keep the sources, the list and the outputs in. VBVBUF (bytes) gives the
# output's vbv_buffer_size as an option; by default it is left out, and the program declares the
# sources' own (1,222,656, the MP@HL buffer), which the copied pictures were made for, since
# the list codes pictures between its copies.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/rel}
seconds=${2:-3}
prog=$build/app/vantro
vbvbuf=${VBVBUF:-default}
bufopt=()
[ "$vbvbuf" = default ] || bufopt=(/vbvbufsize:"$vbvbuf")
[ -x "$prog" ] || cmake --build "$build" --target vantro >/dev/null
work=$(mktemp -d /dev/shm/vantro-1080i-XXXXXX)
trap '[ -n "${KEEP:-}" ] && mkdir -p "$KEEP" && cp "$work"/*.mpg "$work"/*.ts "$work"/*.edl "$KEEP"/ 2>/dev/null; rm -rf "$work"' EXIT

V=(-c:v mpeg2video -g 12 -bf 2 -sc_threshold 1000000000 -flags +ilme+ildct -top 1 -b:v 15M -minrate 15M -maxrate 15M
   -bufsize 9781248)
A=(-c:a mp2 -b:a 192k -ar 48000 -muxrate 20000000)
make_source() {
  ffmpeg -nostdin -v error -f lavfi -i "$1=size=1920x1080:rate=25,noise=alls=8:allf=t,interlace=scan=tff" \
    -f lavfi -i sine=frequency=$2 -t "$seconds" "${V[@]}" "${A[@]}" -f vob -y "$3"
}
make_source testsrc2 440 "$work/a.mpg"
make_source mandelbrot 660 "$work/b.mpg"
# interlace halves the frame rate of its input; the sources are 25 frames/s either way.
ffprobe -v error -select_streams v -show_entries stream=width,height,field_order,r_frame_rate,bit_rate \
  -of compact "$work/a.mpg"

a=$work/a.mpg b=$work/b.mpg
cat > "$work/list.edl" <<EOF
# TYPE=EDL
# VERSION=3.0.0
# TCC FRAME RATE = 25
"$a" VA C 00:00:00:00 00:00:01:00
"$a" VA C 00:00:01:00 00:00:01:00
"$b" VA D 12 00:00:00:00 00:00:01:00
"$b" VA C 00:00:01:00 00:00:01:00
"$a" VA W0 12 00:00:01:12 00:00:02:10
EOF

echo "$(nproc) cores"
for fmt in P T; do
  ext=$([ $fmt = T ] && echo ts || echo mpg)
  out=$work/out.$ext
  start=$(date +%s.%N)
  if ! "$prog" /format:$fmt "${bufopt[@]}" "$work/list.edl" "$out" > "$work/run.log" 2>&1; then
    echo "format $fmt: the edit failed"
    tail -20 "$work/run.log"
    continue
  fi
  secs=$(echo "$(date +%s.%N) - $start" | bc -l)
  printf 'format %s: %.1f s wall, %s bytes\n' $fmt "$secs" "$(stat -c %s "$out")"
  grep -i -E "underflow|overflow|warning|leaves the decoder" "$work/run.log" | head -5 || true
  python3 bench/seam_check.py "$out"
  strict=$(ffmpeg -nostdin -v error -err_detect explode -i "$out" -f null - 2>&1 | head -3)
  echo "strict decode: ${strict:-silent}"
  if command -v mpeg2dec >/dev/null; then
    if [ $fmt = T ]; then
      ffmpeg -nostdin -v error -i "$out" -map 0:v:0 -c copy -f mpeg2video -y "$work/video.m2v"
      mpeg2dec -o null "$work/video.m2v" > "$work/m2d.log" 2>&1 && echo "mpeg2dec: decodes" || echo "mpeg2dec: status $?"
    else
      mpeg2dec -s -o null "$out" > "$work/m2d.log" 2>&1 && echo "mpeg2dec: decodes" || echo "mpeg2dec: status $?"
    fi
  fi
  if [ $fmt = T ] && command -v tsreport >/dev/null; then
    # tsreport -b: per stream, the smallest and largest (PTS or DTS) less PCR; below 0 a unit
    # arrives after its decoding time.
    tsreport -b "$out" > "$work/tsreport.txt" 2>&1 || true
    python3 - "$work/tsreport.txt" <<'EOF'
import re, sys
stream = None
for line in open(sys.argv[1], errors='replace'):
    m = re.match(r'Stream (\d+): PID \S+ \(\s*\d+\), (.*)', line)
    if m:
        stream = m.group(2).strip()
        continue
    m = re.search(r'Minimum difference was\s+(-?\d+)t', line)
    if m and stream:
        v = int(m.group(1))
        print(f"tsreport -b: {stream}: smallest DTS-PCR {v} ticks{' (LATE)' if v < 0 else ''}")
EOF
  fi
done
