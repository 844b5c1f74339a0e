#!/usr/bin/env bash
# Single-threaded decoding speed as whole commands on page-cached files, ours beside the peers
# in the same run: ffmpeg (-threads 1, to null) and mpeg2dec with its own demultiplexer (-s for
# program streams, -t PID for transport streams, -o null). Ours decodes the video straight from
# the container (decode_bench --decode-container), with the SIMD and with the portable kernels
# (--portable, as QKZ_FORCE_NOMMX). Each round runs every command once, interleaved; the best
# of the rounds counts. Prints CPU seconds (user + sys) and wall seconds, frames per second (of
# the CPU time) and the ratios of CPU times (peer time / ours: above 1 means ours is faster).
# On a shared machine the CPU times are the figures to quote; CORE=N pins every command to
# that one core (taskset). BASELINE=PATH adds another decode_bench program (an older build, say)
# to every round, so that a change is measured before and after in the same run.
# Before timing a stream, each of our programs decodes it once more with --checksum: the line
# "pictures" shows the count and checksum of the decoded pictures of each, and says whether they
# are all the same (the portable kernels, and a baseline, must give the very same pictures).
# INSTRUCTIONS=1 adds the instructions each of ours and mpeg2dec executes on the stream, counted
# by valgrind's callgrind (independent of the machine's load; slow: about a minute a stream).
#
#   [CORE=N] [BASELINE=PATH] [INSTRUCTIONS=1] bench/decode_speed.sh [ROUNDS] [BUILD_DIR] [FIXTURES_DIR]
#
# Streams (made once by ffmpeg beside the fixtures): 20 s of SD 720x576 interlaced 8 Mbit/s in a
# transport and a program stream, 20 s of SD progressive 4:2:0 in a program stream, 10 s of
# 1080i 20 Mbit/s in a transport stream. Say how loaded the machine was (the load average is
# printed) when quoting the figures.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
rounds=${1:-5}
build=${2:-build/release}
fixtures=${3:-$PWD/build/fixtures}
mkdir -p "$fixtures"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON \
  -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
cmake --build "$build" -j3 --target decode_bench >/dev/null
bench=$build/bench/decode_bench
es=$(VANTRO_FIXTURES="$fixtures" "$bench" --stream)

make_stream() {  # name, ffmpeg arguments producing it (output last)
  local path=$fixtures/$1; shift
  if [ ! -s "$path" ]; then
    ffmpeg -nostdin -v error -y "$@" "$path.tmp" && mv "$path.tmp" "$path"
  fi
  echo "$path"
}
sd_ts=$(make_stream bench_sd.ts -fflags +genpts -r 25 -i "$es" -c copy -f mpegts)
sd_ps=$(make_stream bench_sd.mpg -fflags +genpts -r 25 -i "$es" -c copy -f vob)
prog_ps=$(make_stream bench_prog.mpg -f lavfi -i testsrc2=size=720x576:rate=25 -t 20 -c:v mpeg2video \
  -b:v 6M -maxrate 8M -bufsize 1835k -g 12 -bf 2 -pix_fmt yuv420p -f vob)
hd_ts=$(make_stream bench_1080i.ts -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 10 -c:v mpeg2video \
  -b:v 20M -maxrate 25M -bufsize 9781k -g 15 -bf 2 -flags +ildct+ilme -top 1 -f mpegts)

# The video PID of a transport stream, in hex for mpeg2dec. The first lines are taken with sed,
# which reads to the end: head would close the pipe early and, under pipefail, end the script.
video_pid() {
  printf '0x%x' "$(ffprobe -v error -select_streams v:0 -show_entries stream=id -of default=nw=1:nk=1 "$1" | sed -n 1p)"
}
frames() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$1" |
    sed -n 1p
}
min() { echo "if ($1 < $2) $1 else $2" | bc -l; }
pin=()
if [ -n "${CORE:-}" ]; then pin=(taskset -c "$CORE"); fi
# Runs a command (its output dropped); prints its CPU seconds (user + sys) and wall seconds.
measure() {
  local TIMEFORMAT='%U %S %R' t u s w
  t=$( { time "${pin[@]}" "$@" >/dev/null 2>&1; } 2>&1 )
  read -r u s w <<<"$t"
  echo "$(echo "$u + $s" | bc -l) $w"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)   rounds: $rounds   core: ${CORE:-any}"
printf '%-22s %-16s %9s %9s %9s\n' stream decoder cpu-s wall-s fps
for stream in "$sd_ts" "$sd_ps" "$prog_ps" "$hd_ts"; do
  cat "$stream" >/dev/null
  n=$(frames "$stream")
  case "$stream" in
    *.ts) demux=(-t "$(video_pid "$stream")") ;;
    *) demux=(-s) ;;
  esac
  # The decoded pictures of each of our programs, which must all be the same.
  sums=("$("$bench" --decode-container "$stream" --checksum 2>/dev/null)"
        "$("$bench" --decode-container "$stream" --portable --checksum 2>/dev/null)")
  if [ -n "${BASELINE:-}" ]; then
    sums+=("$("$BASELINE" --decode-container "$stream" --checksum 2>/dev/null)"
           "$("$BASELINE" --decode-container "$stream" --portable --checksum 2>/dev/null)")
  fi
  same=same
  for sum in "${sums[@]}"; do [ "$sum" = "${sums[0]}" ] || same=DIFFER; done
  printf '%-22s pictures: %s (ours, portable%s): %s\n' "$(basename "$stream")" "${sums[0]}" \
    "${BASELINE:+, baseline, baseline-portable}" "$same"
  if [ "${INSTRUCTIONS:-0}" = 1 ]; then
    instructions() {
      valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
    }
    ir_ours=$(instructions "$bench" --decode-container "$stream")
    ir_m2d=$(instructions mpeg2dec -o null "${demux[@]}" "$stream")
    line="ours $ir_ours, mpeg2dec $ir_m2d (mpeg2dec/ours $(echo "scale=3; $ir_m2d / $ir_ours" | bc -l))"
    if [ -n "${BASELINE:-}" ]; then
      ir_base=$(instructions "$BASELINE" --decode-container "$stream")
      line="$line, baseline $ir_base (baseline/ours $(echo "scale=3; $ir_base / $ir_ours" | bc -l))"
    fi
    printf '%-22s instructions: %s\n' "$(basename "$stream")" "$line"
  fi
  names=(ours ours-portable mpeg2dec ffmpeg)
  cmds=("$bench --decode-container $stream"
        "$bench --decode-container $stream --portable"
        "mpeg2dec -o null ${demux[*]} $stream"
        "ffmpeg -nostdin -v error -threads 1 -i $stream -an -f null -")
  if [ -n "${BASELINE:-}" ]; then
    names+=(baseline baseline-portable)
    cmds+=("$BASELINE --decode-container $stream" "$BASELINE --decode-container $stream --portable")
  fi
  best=()
  wall=()
  for i in "${!cmds[@]}"; do best[$i]=999999; wall[$i]=999999; done
  for _ in $(seq "$rounds"); do
    for i in "${!cmds[@]}"; do
      # shellcheck disable=SC2086
      read -r c w <<<"$(measure ${cmds[$i]})"
      best[$i]=$(min "$c" "${best[$i]}")
      wall[$i]=$(min "$w" "${wall[$i]}")
    done
  done
  for i in "${!names[@]}"; do
    printf '%-22s %-16s %9.3f %9.3f %9.1f\n' "$(basename "$stream")" "${names[$i]}" "${best[$i]}" "${wall[$i]}" \
      "$(echo "$n / ${best[$i]}" | bc -l)"
  done
  printf '%-22s ratios (cpu): mpeg2dec/ours %.2f (target 1.2), mpeg2dec/portable %.2f (target 0.6), ffmpeg/ours %.2f\n' \
    "$(basename "$stream")" "$(echo "${best[2]} / ${best[0]}" | bc -l)" "$(echo "${best[2]} / ${best[1]}" | bc -l)" \
    "$(echo "${best[3]} / ${best[0]}" | bc -l)"
  if [ -n "${BASELINE:-}" ]; then
    printf '%-22s ratios (cpu): baseline/ours %.2f, baseline-portable/portable %.2f\n' "$(basename "$stream")" \
      "$(echo "${best[4]} / ${best[0]}" | bc -l)" "$(echo "${best[5]} / ${best[1]}" | bc -l)"
  fi
done
