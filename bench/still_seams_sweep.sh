#!/usr/bin/env bash
# Stills and black between copies in constant-rate outputs, as a user would list them: the still
# (or black: a key entry, a gap in the record times) first, last, or between copies above and
# below the output's rate, PAL and NTSC (30-frame stills), 3 to 6 Mbit/s, program and transport
# streams, and an MPEG-1 system stream. Per output one line: the buffer walk of the video
# (bench/seam_check.py: pictures over vbv_buffer_size, underflows, overflows), the underflow
# advice or hand-over warning of the edit's log, tsreport -b's smallest DTS-PCR, the multiplex's
# own arrivals (bench/arrival_check.py: the last byte of each picture against its decoding time,
# the fullness they give against the buffer), ffmpeg's strict decode and mpeg2dec.
#   bench/still_seams_sweep.sh [BUILD_DIR] [FIXTURES_DIR]
# BUILD_DIR defaults to build/rel, FIXTURES_DIR to $VANTRO_FIXTURES or build/fixtures (seam_*.mpg, ee_still.jpg,
# ed_m1.mpg); RATES ("3000000 4000000 5000000 6000000") and FORMATS ("P T") choose the columns,
# CASES (a pattern) the rows.
# Lines that fail a check end in "FAIL".
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/rel}
fx=${2:-${VANTRO_FIXTURES:-$PWD/build/fixtures}}
prog=$PWD/$build/app/vantro
tools=$PWD/bench
[ -x "$prog" ] || { echo "missing $prog" >&2; exit 1; }
work=$(mktemp -d /dev/shm/vantro-stills-XXXXXX)
trap 'rm -rf "$work"' EXIT
# Runs write index files beside their sources: the sources are copied.
for f in seam_hi seam_lo seam_mid seam_ntsc_hi seam_ntsc_lo ed_m1; do cp "$fx/$f.mpg" "$work/"; done
cp "$fx/ee_still.jpg" "$work/still.jpg"
ffmpeg -nostdin -v error -i "$fx/ee_still.jpg" -vf scale=352:240 -y "$work/still_ntsc.jpg"

hi="\"$work/seam_hi.mpg\"" lo="\"$work/seam_lo.mpg\"" mid="\"$work/seam_mid.mpg\""
nhi="\"$work/seam_ntsc_hi.mpg\"" nlo="\"$work/seam_ntsc_lo.mpg\"" m1="\"$work/ed_m1.mpg\""
still="\"$work/still.jpg\" V C 0 25" nstill="\"$work/still_ntsc.jpg\" V C 0 30"
# NAME|TCC|LINES (\n between lines)
cases=(
  "still-first-hi|25|$still\n$hi VA C 00:00:00:00 00:00:01:00"
  "still-first-lo|25|$still\n$lo VA C 00:00:00:00 00:00:01:00"
  "lo-still-hi|25|$lo VA C 00:00:00:00 00:00:01:00\n$still\n$hi VA C 00:00:00:00 00:00:01:00"
  "hi-still-lo|25|$hi VA C 00:00:00:00 00:00:01:00\n$still\n$lo VA C 00:00:00:00 00:00:01:00"
  "hi-still-hi|25|$hi VA C 00:00:00:00 00:00:01:00\n$still\n$hi VA C 00:00:01:00 00:00:02:00"
  "mid-still-last|25|$mid VA C 00:00:00:00 00:00:01:00\n$still"
  "lo-still-last|25|$lo VA C 00:00:00:00 00:00:01:00\n$still"
  "lo-key-hi|25|$lo VA C 00:00:00:00 00:00:01:00\n$hi VA K 00:00:01:00 00:00:02:00\n$hi VA C 00:00:00:00 00:00:01:00"
  "key-first-hi|25|$hi VA K 00:00:01:00 00:00:02:00\n$hi VA C 00:00:00:00 00:00:01:00"
  "hi-key-last|25|$hi VA C 00:00:00:00 00:00:01:00\n$lo VA K 00:00:01:00 00:00:02:00"
  "lo-gap-hi|25|$lo V C 00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n$lo A C 00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00\n$hi V C 00:00:00:00 00:00:01:00 00:00:02:00 00:00:03:00\n$hi A C 00:00:00:00 00:00:01:00 00:00:02:00 00:00:03:00"
  "ntsc-lo-still-hi|29.97|$nlo VA C 00:00:00:00 00:00:01:00\n$nstill\n$nhi VA C 00:00:00:00 00:00:01:00"
  "ntsc-still-first-hi|29.97|$nstill\n$nhi VA C 00:00:00:00 00:00:01:00"
  "ntsc-hi-still-last|29.97|$nhi VA C 00:00:00:00 00:00:01:00\n$nstill"
  "m1-still-between|25|$m1 VA C 00:00:00:00 00:00:01:00\n$still\n$m1 VA C 00:00:02:00 00:00:03:00"
)
rates=${RATES:-"3000000 4000000 5000000 6000000"}
formats=${FORMATS:-"P T"}
for c in "${cases[@]}"; do
  IFS='|' read -r name tcc lines <<< "$c"
  [[ -z ${CASES:-} || $name =~ $CASES ]] || continue
  printf '# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = %s\n%b\n' "$tcc" "$lines" > "$work/$name.edl"
  period=3600; [ "$tcc" = 25 ] || period=3003
  fmts=$formats; [[ $name == m1-* ]] && fmts=S
  for rate in $rates; do
    [[ $name == m1-* && $rate -gt 3000000 ]] && continue
    for fmt in $fmts; do
      ext=mpg; [ "$fmt" = T ] && ext=ts
      out="$work/$name-$rate.$ext" log="$work/$name-$rate-$fmt.log"
      fail=""
      if ! "$prog" "/vbitrate:$rate" "/format:$fmt" "/log:$log" "$work/$name.edl" "$out" > "$log.out" 2>&1; then
        echo "$name $rate $fmt: edit failed: $(tail -2 "$log.out" | tr '\n' ' ') FAIL"; continue
      fi
      walk=$(python3 "$tools/seam_check.py" "$out" | tr '\n' ' ')
      over=$(sed -n 's/.*over buffer \([0-9]*\) .*/\1/p' <<< "$walk")
      zeros=$(sed -n 's/.*zero stuffing [0-9]* (\([0-9.]*\) %).*/\1/p' <<< "$walk")
      w=$(sed -n 's/.*walk[^:]*: \(.*\)/\1/p' <<< "$walk")
      [[ $over == 0 && ( $w == "0 underflows, 0 overflows, 0 delays off"* || $w == "0 underflows, 0 delays not 0xFFFF"* ) ]] ||
        fail+=" walk"
      advice=$(grep -h -o -i "video buffer underflow[^.]*\.[^.]*\|The coded video before [^;]*" "$log" "$log.out" | head -1 || true)
      [ -z "$advice" ] || fail+=" log"
      arrival=$(python3 "$tools/arrival_check.py" "$out" "$period" | tr '\n' ' ')
      lead=$(sed -n 's/.*smallest end lead \(-\?[0-9]*\) ticks.*/\1/p' <<< "$arrival")
      full=$(sed -n 's/.*(\([0-9.]*\)) at picture.*/\1/p' <<< "$arrival")
      [ "${lead:-0}" -ge 0 ] || fail+=" late"
      ts=""
      if [ "$fmt" = T ]; then
        ts=$(tsreport -b "$out" 2>&1 | awk '/^Stream 0:/{v=1} /^Stream 1:/{v=0} v&&/PCR\/DTS/{d=1} v&&d&&/Minimum difference/{print $4; exit}')
        [ "${ts%t}" -ge 0 ] 2>/dev/null || fail+=" tsreport"
        ts=" dts-pcr ${ts}"
      fi
      strict=$(ffmpeg -nostdin -v error -err_detect explode -i "$out" -f null - 2>&1 | head -c 80 || true)
      [ -z "$strict" ] || fail+=" strict"
      if [ "$fmt" = T ]; then
        ffmpeg -nostdin -v error -i "$out" -map 0:v:0 -c copy -f mpeg2video -y "$work/v.m2v"
        mpeg2dec -o null "$work/v.m2v" > /dev/null 2>&1 || fail+=" mpeg2dec"
      else
        mpeg2dec -s -o null "$out" > /dev/null 2>&1 || fail+=" mpeg2dec"
      fi
      echo "$name $rate $fmt: walk $w zeros ${zeros}% end lead $lead full $full$ts${advice:+ [$advice]}${fail:+ FAIL:$fail}"
    done
  done
done
