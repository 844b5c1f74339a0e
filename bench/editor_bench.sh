#!/usr/bin/env bash
# Whole edits against their peers, one thread, page-cached, output beside the source. Makes
# bench_edit.vob (10 minutes of testsrc2 at 720x576, 8 Mbit/s constant, GOPs of 12, MP2) in the
# fixture folder when missing, then times, for 20 cuts of 25 s:
#   - GOP-accurate edit_run into .mpg, against cp copying that output and against
#     `ffmpeg -f concat -c copy -f vob` over the same ranges (inpoint/outpoint);
#   - frame-accurate edit_run over the same ranges moved off the GOP starts.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fixtures="${VANTRO_FIXTURES:-$PWD/build/fixtures}"
mkdir -p "$fixtures"
src="$fixtures/bench_edit.vob"
if [ ! -s "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 600 -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835008 -g 12 -bf 2 -sc_threshold 1000000000 \
    -c:a mp2 -b:a 192k -f vob "$src"
fi
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
cmake --build build/rel -j3 --target edit_run >/dev/null
work="$fixtures/bench_edit_work"
rm -rf "$work" && mkdir -p "$work"
gop="$work/gop.edl"; frm="$work/frm.edl"; concat="$work/concat.txt"
printf '# TYPE=EDL\n# VERSION=3.0.0\n' > "$gop"; cp "$gop" "$frm"; : > "$concat"
for k in $(seq 0 19); do
  in=$((k * 750 + 24))          # GOP starts (frames)
  out=$((in + 625))             # 25 s
  echo "\"$src\" VA C $in $out" >> "$gop"
  echo "\"$src\" VA C $((in + 5)) $((out + 7))" >> "$frm"
  printf "file '%s'\ninpoint %.2f\noutpoint %.2f\n" "$src" "$(echo "$in / 25" | bc -l)" "$(echo "$out / 25" | bc -l)" >> "$concat"
done
cat "$src" > /dev/null
cpu="${BENCH_CPU:-0}"
echo "cores: $(nproc), pinned to CPU $cpu"
best() { sort -n | head -1; }
# Each command is timed alone: its output is removed first, so that neither the edit (which
# renames its temporary file over an existing output) nor cp (which truncates it) pays for
# dropping the previous run's file. Wall time and CPU time (user + system) of every run; the
# best of three each.
timed() {  # timed OUT COMMAND... -> "wall cpu"
  local out="$1"; shift
  rm -f "$out"
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" taskset -c "$cpu" "$@" >/dev/null
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$work/time.txt"
}
runs() { for r in 1 2 3; do timed "$@"; done; }
gopRuns=$(runs "$work/gop.mpg" build/rel/bench/edit_run "$gop" "$work/gop.mpg" 2 4)
size=$(stat -c %s "$work/gop.mpg")
cpRuns=$(runs "$work/copy.mpg" cp "$work/gop.mpg" "$work/copy.mpg")
ffRuns=$(runs "$work/ff.vob" ffmpeg -nostdin -v error -y -threads 1 -f concat -safe 0 -i "$concat" -c copy -f vob "$work/ff.vob")
frmRuns=$(runs "$work/frm.mpg" build/rel/bench/edit_run "$frm" "$work/frm.mpg" 1 4)
tg=$(echo "$gopRuns" | cut -d' ' -f1 | best); cg=$(echo "$gopRuns" | cut -d' ' -f2 | best)
tc=$(echo "$cpRuns" | cut -d' ' -f1 | best); cc=$(echo "$cpRuns" | cut -d' ' -f2 | best)
tf=$(echo "$ffRuns" | cut -d' ' -f1 | best)
tr=$(echo "$frmRuns" | cut -d' ' -f1 | best)
echo "output: $size bytes"
echo "GOP-accurate edit:   $tg s wall, $cg s CPU  ($(echo "$size / $tg / 1000000" | bc -l | cut -c1-6) MB/s)"
echo "cp of the output:    $tc s wall, $cc s CPU  ($(echo "$size / $tc / 1000000" | bc -l | cut -c1-6) MB/s)"
echo "edit/cp throughput:  $(echo "$tc / $tg" | bc -l | cut -c1-5) by wall time, $(echo "$cc / $cg" | bc -l | cut -c1-5) by CPU time"
echo "ffmpeg concat copy:  $tf s; ffmpeg/edit $(echo "$tf / $tg" | bc -l | cut -c1-5)"
echo "frame-accurate edit: $tr s; frame - GOP per cut $(echo "($tr - $tg) / 20" | bc -l | cut -c1-6) s"
rm -rf "$work"
