#!/usr/bin/env bash
# The vantro program's speed as whole commands on page-cached files, each beside its peer in
# the same run; every command runs ROUNDS times, interleaved, and the best time counts.
#
#   bench/front_end.sh [ROUNDS] [BUILD_DIR] [DATA_DIR]
#
#  - GOP-accurate cut (/mode:fast) of a 1 GB program stream: against cp of the bytes it writes,
#    and against ffmpeg -ss A -to B -i SRC -c copy -f vob.
#  - Frame-accurate cut of SD: against cp of the bytes it writes (the target is the copy time
#    plus at most 0.1 s for each of its two cuts).
#  - DUMP of 1, 10 and 100 frames as JPEG and BMP at the display size (768x576): against
#    ffmpeg -ss T -i SRC -frames:v N -vf scale=768:576 writing the same images.
#  - /verbose with the progress bar drawn on a pseudo-terminal (script(1)) against the same
#    run without /verbose, also on a terminal: the best wall and CPU times of three times ROUNDS
#    runs each, interleaved (a percent of half a second is within the machine's noise, so the
#    pair runs more often than the rest).
#  - A transport-stream cut with /xml:o.xml against the same cut without it (the difference in ms).
# Ratios are peer time / our time (above 1: ours is faster), except the last line (our extra
# time in percent). Quote the printed load average with the figures.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
rounds=${1:-3}
build=${2:-build/rel}
# The data lives in memory by default: on a disk's file system the write-back of the gigabytes
# earlier commands wrote lands in the time of later ones, whichever program they run.
if [ -z "${3:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then data=/dev/shm/vantro_front_end; else data=${3:-$PWD/build/bench-data}; fi
mkdir -p "$data"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target vantro >/dev/null
bin=$(cd "$build/app" && pwd)/vantro
work=$(mktemp -d "$data/run.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_stream() {  # name, ffmpeg arguments producing it (output last)
  local path=$data/$1; shift
  if [ ! -s "$path" ]; then
    echo "making $path" >&2
    ffmpeg -nostdin -v error -y "$@" "$path.tmp" && mv "$path.tmp" "$path"
  fi
  echo "$path"
}
# About 1 GB: 9 minutes of SD at 15 Mbit/s with MPEG audio, in a DVD program stream.
big=$(make_stream bench_fe_1g.mpg -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi \
  -i sine=frequency=1000:sample_rate=48000 -t 540 -c:v mpeg2video -b:v 15M -minrate 15M -maxrate 15M \
  -bufsize 1835k -g 12 -bf 2 -c:a mp2 -b:a 192k -f vob)
sd=$(make_stream bench_fe_sd.mpg -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi \
  -i sine=frequency=1000:sample_rate=48000 -t 60 -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k \
  -g 12 -bf 2 -aspect 4:3 -c:a mp2 -b:a 192k -f vob)
cat "$big" "$sd" > /dev/null

# best NAME CMD...: runs CMD (in $work) and keeps the best wall time in seconds as best_NAME.
declare -A best
run() {
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$work" && "$@") >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  local t
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "${best[$name]:-}" ] || (($(echo "$t < ${best[$name]}" | bc -l))); then best[$name]=$t; fi
}
# run_cpu NAME CMD...: as run, and keeps the best CPU time (user + system, CMD and its children)
# as best_NAME_cpu.
run_cpu() {
  local name=$1; shift
  local t0 t1 t cpu
  t0=$(date +%s.%N)
  cpu=$( (cd "$work" && TIMEFORMAT='%3U %3S' && { time "$@" >/dev/null 2>&1; } 2>&1) | awk '{ print $1 + $2 }')
  t1=$(date +%s.%N)
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "${best[$name]:-}" ] || (($(echo "$t < ${best[$name]}" | bc -l))); then best[$name]=$t; fi
  if [ -z "${best[${name}_cpu]:-}" ] || (($(echo "$cpu < ${best[${name}_cpu]}" | bc -l))); then best[${name}_cpu]=$cpu; fi
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }

frames() {  # N: /frame options for N frames from frame 250
  local i
  for ((i = 0; i < $1; i++)); do printf '/frame:%d\n' $((250 + i)); done
}
mapfile -t f1 < <(frames 1)
mapfile -t f10 < <(frames 10)
mapfile -t f100 < <(frames 100)

for ((r = 0; r < rounds; r++)); do
  rm -f "$work"/*
  run fast "$bin" /mode:fast /in:250 /out:13250 "$big" fast.mpg
  run fast_cp cp fast.mpg fast_copy.mpg
  run fast_ff ffmpeg -nostdin -v error -y -ss 10 -to 530 -i "$big" -c copy -f vob fast_ff.mpg
  run frame "$bin" /in:257 /out:1211 "$sd" frame.mpg
  run frame_cp cp frame.mpg frame_copy.mpg
  for n in 1 10 100; do
    var="f$n[@]"
    for kind in jpg bmp; do
      run "dump${n}_$kind" "$bin" "${!var}" "$sd" "o%03d.$kind"
      run "dump${n}_${kind}_ff" ffmpeg -nostdin -v error -y -ss 10 -i "$sd" -frames:v "$n" -vf scale=768:576 \
        "p%03d.$kind"
      rm -f "$work"/o*."$kind" "$work"/p*."$kind"
    done
  done
  for ((v = 0; v < 3; v++)); do
    run_cpu quiet script -qec "'$bin' /mode:fast /in:250 /out:13250 '$big' q.mpg" /dev/null
    run_cpu verbose script -qec "'$bin' /verbose /mode:fast /in:250 /out:13250 '$big' v.mpg" /dev/null
    rm -f "$work/q.mpg" "$work/v.mpg"
  done
  # The XML description after a transport-stream cut: the same cut with and without /xml.
  run ts_plain "$bin" /format:T /in:257 /out:1211 "$sd" plain.ts
  run ts_xml "$bin" /format:T /xml:o.xml /in:257 /out:1211 "$sd" xml.ts
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)   rounds: $rounds   best wall times in seconds"
fast_bytes=$(stat -c %s "$work/fast.mpg")
printf 'GOP-accurate cut of %s MB: ours %.3f  cp %.3f (ours at %s of cp)  ffmpeg %.3f (x%s)\n' \
  $((fast_bytes / 1000000)) "${best[fast]}" "${best[fast_cp]}" "$(ratio "${best[fast_cp]}" "${best[fast]}")" \
  "${best[fast_ff]}" "$(ratio "${best[fast_ff]}" "${best[fast]}")"
printf 'frame-accurate SD cut: ours %.3f  cp %.3f  extra %.3f s for two cuts\n' "${best[frame]}" \
  "${best[frame_cp]}" "$(echo "${best[frame]} - ${best[frame_cp]}" | bc -l)"
for n in 1 10 100; do
  for kind in jpg bmp; do
    printf 'DUMP %3d %s: ours %.3f  ffmpeg %.3f (x%s)\n' "$n" "$kind" "${best[dump${n}_$kind]}" \
      "${best[dump${n}_${kind}_ff]}" "$(ratio "${best[dump${n}_${kind}_ff]}" "${best[dump${n}_$kind]}")"
  done
done
printf '/verbose on a terminal: %.3f against %.3f without (%s%%)\n' "${best[verbose]}" "${best[quiet]}" \
  "$(echo "scale=1; (${best[verbose]} - ${best[quiet]}) * 100 / ${best[quiet]}" | bc -l)"
printf '/verbose on a terminal, CPU (user + system): %.3f against %.3f without (%s%%)\n' "${best[verbose_cpu]}" \
  "${best[quiet_cpu]}" "$(echo "scale=1; (${best[verbose_cpu]} - ${best[quiet_cpu]}) * 100 / ${best[quiet_cpu]}" | bc -l)"
printf '/xml after a transport-stream cut: %.3f against %.3f without (%.1f ms)\n' "${best[ts_xml]}" \
  "${best[ts_plain]}" "$(echo "(${best[ts_xml]} - ${best[ts_plain]}) * 1000" | bc -l)"
