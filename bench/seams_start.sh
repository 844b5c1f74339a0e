#!/usr/bin/env bash
# The start of a multiplex, judged by its own clock: sources made by ffmpeg and by mpeg2enc +
# mplex (PAL at 9 and 4 Mbit/s with constant-rate delays, NTSC, 1920x1080 interlaced top and
# bottom field first, MPEG-1 at the VCD rate), each edited as a plain copy, a copy that starts
# inside a GOP (its head re-coded) and a dissolve, into a program stream, a transport stream,
# an MPEG-1 system stream and (MPEG-1 sources) a VCD track; the 4 Mbit/s source also with
# /vbvbufsize:114688. Every output is checked by bench/arrival_check.py (each picture's last byte
# against its decoding time by the output's SCR or PCR) for two builds of the program, and the
# table says per output how many pictures were late under each and whether the bytes are equal.
#   bench/seams_start.sh NEW_VANTRO [BASE_VANTRO]
# Without BASE_VANTRO only the new build runs. KEEP names a folder for the sources and outputs;
# SOURCES names a folder of sources kept before (their names as below), which are not made again.
# MPEG-2 sources go into no MPEG-1 system stream (the program refuses them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
new=${1:?usage: seams_start.sh NEW_VANTRO [BASE_VANTRO]}
base=${2:-}
tools=$PWD/bench
work=$(mktemp -d /dev/shm/vantro-start-XXXXXX)
trap '[ -n "${KEEP:-}" ] && mkdir -p "$KEEP" && cp -r "$work"/. "$KEEP"/ 2>/dev/null; rm -rf "$work"' EXIT
FF=(ffmpeg -nostdin -v error -threads 2)
SECONDS_LONG=${SOURCE_SECONDS:-3}

# kept NAME: the source copied from SOURCES when it is there.
kept() { [ -n "${SOURCES:-}" ] && [ -f "$SOURCES/$1.mpg" ] && cp "$SOURCES/$1.mpg" "$work/$1.mpg"; }

# ff NAME SIZE FPS FILTER RATE BUFSIZE [EXTRA...]: an MPEG-2 program stream from ffmpeg at a
# constant rate (real vbv_delay), GOP 12 (15 above 25 frames/s), two B pictures.
ff() {
  local name=$1 size=$2 fps=$3 filter=$4 rate=$5 buf=$6 gop=12
  shift 6
  kept "$name" && return
  [ "$fps" = 25 ] || gop=15
  "${FF[@]}" -f lavfi -i "$filter=size=$size:rate=$fps,noise=alls=10:allf=t" -f lavfi -i sine=frequency=440 \
    -t "$SECONDS_LONG" -c:v mpeg2video -g $gop -bf 2 -sc_threshold 1000000000 -b:v "$rate" -minrate "$rate" \
    -maxrate "$rate" -bufsize "$buf" "$@" -c:a mp2 -b:a 192k -ar 48000 -muxrate 30000000 -f vob -y "$work/$name.mpg"
}

# m2e NAME SIZE FPS FORMAT KBIT [MPEG2ENC...]: mpeg2enc's video and a stereo tone through mplex (a VCD
# refuses single-channel sound).
m2e() {
  local name=$1 size=$2 fps=$3 fmt=$4 kbit=$5 ar=48000
  shift 5
  kept "$name" && return
  [ "$fmt" = 1 ] && ar=44100
  "${FF[@]}" -f lavfi -i "testsrc2=size=$size:rate=$fps,noise=alls=10:allf=t" -t "$SECONDS_LONG" -pix_fmt yuv420p \
    -f yuv4mpegpipe - | mpeg2enc -v 0 -f "$fmt" -b "$kbit" "$@" -o "$work/$name.m2v" 2>/dev/null
  "${FF[@]}" -f lavfi -i sine=frequency=440 -t "$SECONDS_LONG" -ac 2 -c:a mp2 -b:a 224k -ar $ar -y "$work/$name.mp2"
  mplex -v 0 -f "$fmt" -o "$work/$name.mpg" "$work/$name.m2v" "$work/$name.mp2" 2>/dev/null
}

ff pal9 720x576 25 testsrc2 9M 1835008
ff pal4 720x576 25 mandelbrot 4M 917504
ff ntsc 720x480 30000/1001 testsrc2 6M 1835008
ff hd_tff 1920x1080 25 testsrc2 15M 9781248 -flags +ilme+ildct -top 1
ff hd_bff 1920x1080 25 mandelbrot 15M 9781248 -flags +ilme+ildct -top 0
kept ffvcd || "${FF[@]}" -f lavfi -i "testsrc2=size=352x288:rate=25,noise=alls=10:allf=t" -f lavfi \
  -i sine=frequency=440 -t "$SECONDS_LONG" -target pal-vcd -y "$work/ffvcd.mpg"
m2e m2e_pal 720x576 25 8 8000 -g 12 -G 12 -R 2
m2e m2e_ntsc 720x480 30000/1001 8 6000 -g 15 -G 15 -R 2
m2e m2e_vcd 352x288 25 1 1150

# edit NAME SOURCE FMT KIND [OPTIONS...]: one list, edited by each build, judged by arrival_check.
late_outputs_base=0 late_outputs_new=0 outputs=0 changed=0
edit() {
  local name=$1 src=$2 fmt=$3 kind=$4 tcc=25
  shift 4
  case $src in ntsc | m2e_ntsc) tcc=29.97 ;; esac
  local s=$work/$src.mpg
  {
    printf '# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = %s\n' $tcc
    case $kind in
      copy) printf '"%s" VA C 00:00:00:00 00:00:02:00\n' "$s" ;;
      head) printf '"%s" VA C 00:00:00:05 00:00:02:00\n' "$s" ;;
      dissolve) printf '"%s" VA C 00:00:00:00 00:00:01:00\n"%s" VA C 00:00:01:00 00:00:01:00\n"%s" VA D 12 00:00:00:10 00:00:02:00\n' \
        "$s" "$s" "$s" ;;
    esac
  } > "$work/$name.edl"
  local ext=mpg cells=() sums=()
  [ "$fmt" = T ] && ext=ts
  local b
  for b in ${base:+base} new; do
    local prog=$new
    [ $b = base ] && prog=$base
    local out=$work/$name.$b.$ext
    rm -f "$work"/*.idx
    if ! "$prog" /format:$fmt "$@" "$work/$name.edl" "$out" > "$work/$name.$b.log" 2>&1; then
      cells+=("$b FAILED")
      continue
    fi
    local a late
    a=$(python3 "$tools/arrival_check.py" "$out")
    a=${a%%$'\n'*}
    late=$(sed -n 's/.*late: \([0-9]*\).*/\1/p' <<< "$a")
    local lead
    lead=$(sed -n 's/.*smallest end lead \(-\?[0-9]*\) ticks.*/\1/p' <<< "$a")
    cells+=("$b late $late (lead $lead)")
    sums+=("$(md5sum < "$out" | cut -c1-12)")
    if [ "${late:-0}" != 0 ]; then
      if [ $b = base ]; then late_outputs_base=$((late_outputs_base + 1)); else late_outputs_new=$((late_outputs_new + 1)); fi
    fi
  done
  outputs=$((outputs + 1))
  local same=""
  if [ ${#sums[@]} = 2 ]; then
    if [ "${sums[0]}" = "${sums[1]}" ]; then same="same bytes"; else same="CHANGED"; changed=$((changed + 1)); fi
  fi
  printf '%-26s %-2s %s %s\n' "$name" "$fmt" "$(IFS='|'; echo "${cells[*]}")" "$same"
}

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for src in pal9 pal4 ntsc hd_tff hd_bff m2e_pal m2e_ntsc; do
  for kind in copy head dissolve; do
    for fmt in P T; do
      edit "$src-$kind" $src $fmt $kind
    done
  done
done
for kind in copy head dissolve; do
  edit "pal4-$kind-buf112k" pal4 P $kind /vbitrate:4000000 /vbvbufsize:114688
  edit "pal4-$kind-buf112k" pal4 T $kind /vbitrate:4000000 /vbvbufsize:114688
done
for src in ffvcd m2e_vcd; do
  for kind in copy head dissolve; do
    for fmt in V S P T; do edit "$src-$kind" $src $fmt $kind; done
  done
done
echo "outputs $outputs; with late pictures: ${base:+base $late_outputs_base, }new $late_outputs_new${base:+; bytes changed $changed}"
