#!/usr/bin/env bash
# Whole edits against their peers, one thread, page-cached, output beside the source. Makes
# bench_edit.vob (10 minutes of testsrc2 at 720x576, 8 Mbit/s constant, GOPs of 12, MP2) in the
# fixture folder when missing, then times, for 20 cuts of 25 s:
#   - GOP-accurate edit_run into .mpg, against cp copying that output and against
#     `ffmpeg -f concat -c copy -f vob` over the same ranges (inpoint/outpoint);
#   - dd copying that output in 512 KiB reads and writes: the most a program that moves the bytes
#     through its own memory (read, then write) can reach, where cp copies inside the kernel;
#   - frame-accurate edit_run over the same ranges moved off the GOP starts.
# BENCH_CPU picks the pinned core (default 0), BENCH_ROUNDS the number of rounds (default 3).
# BENCH_OUT puts the outputs in another folder (/dev/shm takes the disk's write-back out of the
# wall times). BENCH_BASE names a second edit_run (an older build) to time in the same run,
# alternating with this one.
# bench/editor_kinds_bench.sh times the coded entry kinds (dissolves, a still, a gap, MP3 only).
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
out="${BENCH_OUT:-$work}"
mkdir -p "$out"
gop="$work/gop.edl"; frm="$work/frm.edl"; concat="$work/concat.txt"
printf '# TYPE=EDL\n# VERSION=3.0.0\n' > "$gop"; cp "$gop" "$frm"; : > "$concat"
for k in $(seq 0 19); do
  in=$((k * 750 + 24))          # GOP starts (frames)
  end=$((in + 625))             # 25 s
  echo "\"$src\" VA C $in $end" >> "$gop"
  echo "\"$src\" VA C $((in + 5)) $((end + 7))" >> "$frm"
  printf "file '%s'\ninpoint %.2f\noutpoint %.2f\n" "$src" "$(echo "$in / 25" | bc -l)" "$(echo "$end / 25" | bc -l)" >> "$concat"
done
# Page-cached as a file read once from the disk: the pages the cache kept from earlier runs (some
# of them put out and read again since, by the kernel's reclaim) can make reading the source, and
# only the source (cp and dd read the output just written), two to three times as costly: 0.14 s
# against 0.04 s for this file on the machine this was written on. So the source's pages are
# dropped and read again.
dd if="$src" iflag=nocache count=0 status=none 2>/dev/null || true
cat "$src" > /dev/null
cpu="${BENCH_CPU:-0}"
echo "cores: $(nproc), pinned to CPU $cpu"
source bench/timing.sh
# Rounds (three unless BENCH_ROUNDS says), each timing every command once, so that a change in
# the machine's load falls on all of them alike; each command's best round counts.
gopRuns=""; baseRuns=""; cpRuns=""; ddRuns=""; ffRuns=""; frmRuns=""
for r in $(seq 1 "${BENCH_ROUNDS:-3}"); do
  gopRuns+="$(timed "$out/gop.mpg" build/rel/bench/edit_run "$gop" "$out/gop.mpg" 2 4)"$'\n'
  if [ -n "${BENCH_BASE:-}" ]; then
    cp "$out/gop.mpg" "$out/gop_new.mpg"
    baseRuns+="$(timed "$out/gop.mpg" "$BENCH_BASE" "$gop" "$out/gop.mpg" 2 4)"$'\n'
    cmp -s "$out/gop.mpg" "$out/gop_new.mpg" || echo "the two builds' outputs differ"
    rm -f "$out/gop_new.mpg"
  fi
  cpRuns+="$(timed "$out/copy.mpg" cp "$out/gop.mpg" "$out/copy.mpg")"$'\n'
  rm -f "$out/copy.mpg"
  ddRuns+="$(timed "$out/dd.mpg" dd if="$out/gop.mpg" of="$out/dd.mpg" bs=512K status=none)"$'\n'
  rm -f "$out/dd.mpg"
  ffRuns+="$(timed "$out/ff.vob" ffmpeg -nostdin -v error -y -threads 1 -f concat -safe 0 -i "$concat" -c copy -f vob "$out/ff.vob")"$'\n'
  rm -f "$out/ff.vob"
  frmRuns+="$(timed "$out/frm.mpg" build/rel/bench/edit_run "$frm" "$out/frm.mpg" 1 4)"$'\n'
  rm -f "$out/frm.mpg"
done
size=$(stat -c %s "$out/gop.mpg")
gopRuns=$(echo "$gopRuns" | sed '/^$/d'); baseRuns=$(echo "$baseRuns" | sed '/^$/d')
cpRuns=$(echo "$cpRuns" | sed '/^$/d'); ddRuns=$(echo "$ddRuns" | sed '/^$/d'); ffRuns=$(echo "$ffRuns" | sed '/^$/d'); frmRuns=$(echo "$frmRuns" | sed '/^$/d')
tg=$(echo "$gopRuns" | cut -d' ' -f1 | best); cg=$(echo "$gopRuns" | cut -d' ' -f2 | best)
tc=$(echo "$cpRuns" | cut -d' ' -f1 | best); cc=$(echo "$cpRuns" | cut -d' ' -f2 | best)
td=$(echo "$ddRuns" | cut -d' ' -f1 | best); cd_=$(echo "$ddRuns" | cut -d' ' -f2 | best)
tf=$(echo "$ffRuns" | cut -d' ' -f1 | best); cf=$(echo "$ffRuns" | cut -d' ' -f2 | best)
tr=$(echo "$frmRuns" | cut -d' ' -f1 | best)
echo "output: $size bytes"
echo "GOP-accurate edit:   $tg s wall, $cg s CPU  ($(echo "$size / $tg / 1000000" | bc -l | cut -c1-6) MB/s)"
echo "cp of the output:    $tc s wall, $cc s CPU  ($(echo "$size / $tc / 1000000" | bc -l | cut -c1-6) MB/s)"
echo "edit/cp throughput:  $(echo "$tc / $tg" | bc -l | cut -c1-5) by wall time, $(echo "$cc / $cg" | bc -l | cut -c1-5) by CPU time"
echo "dd of the output:    $td s wall, $cd_ s CPU; dd/cp $(echo "$tc / $td" | bc -l | cut -c1-5) by wall, $(echo "$cc / $cd_" | bc -l | cut -c1-5) by CPU; edit/dd $(echo "$td / $tg" | bc -l | cut -c1-5) by wall"
echo "ffmpeg concat copy:  $tf s wall, $cf s CPU; ffmpeg/edit $(echo "$tf / $tg" | bc -l | cut -c1-5) by wall, $(echo "$cf / $cg" | bc -l | cut -c1-5) by CPU"
if [ -n "${BENCH_BASE:-}" ]; then
  tb=$(echo "$baseRuns" | cut -d' ' -f1 | best); cb=$(echo "$baseRuns" | cut -d' ' -f2 | best)
  echo "base build's edit:   $tb s wall, $cb s CPU; edit/cp $(echo "$tc / $tb" | bc -l | cut -c1-5) by wall, $(echo "$cc / $cb" | bc -l | cut -c1-5) by CPU"
fi
echo "frame-accurate edit: $tr s; frame - GOP per cut $(echo "($tr - $tg) / 20" | bc -l | cut -c1-6) s"
rm -f "$out/gop.mpg"
rm -rf "$work"
