#!/usr/bin/env bash
# The editor's coded entry kinds against their parts and peers, one thread, page-cached, in the
# style of bench/editor_bench.sh (same source, same driver). Makes in the fixture folder when
# missing: bench_edit.vob (as editor_bench.sh does), bench_edit_10s.vob (its first 10 seconds'
# settings, 10 s) and bench_edit.mp3 (10 minutes of a 440 Hz tone, 44.1 kHz, 128 kbit/s). Times:
#   1. dissolves: 20 cuts of 624 frames of bench_edit.vob joined by 19 dissolves of 25 frames,
#      frame accurate into .mpg, against the same 20 cuts without the dissolves plus our encoder
#      coding the 475 dissolve pictures from memory (encoder_bench's BM_EncoderSegments_Ours, 19
#      segments of 25 pictures, each its own encoder as the editor codes each transition). The
#      pictures are the dissolve run's own, decoded by ffmpeg once before the timed rounds. The
#      cuts start one picture before a GOP's I picture, so that a dissolve's second file goes on
#      at an I picture;
#   2. a 60-second still (V; ee_still.jpg, made as the fixtures make it when missing) and a
#      60-second gap of the record time line, each between two one-second cuts of
#      bench_edit_10s.vob, frame accurate into .mpg, against cp copying the output; and the
#      segment alone: the edit less the two cuts edited alone, over the bytes it adds; and each
#      standing (nearly) alone: a list cannot hold a cut of no length, and a list of the still
#      alone takes the image's size and MPEG-1, so a one-picture cut (an I picture) of
#      bench_edit_10s.vob comes first and sets SD MPEG-2; the gap lies between two such cuts;
#   3. an MP3-only edit of 20 cuts of 25 s of bench_edit.mp3 into .mp3 against
#      `ffmpeg -f concat -safe 0 -i list -c copy` over the same ranges (inpoint/outpoint).
# Every command is timed whole (process start, list load, index, output) with its output removed
# first; three interleaved rounds (BENCH_ROUNDS sets another count), the best wall time and the best
# CPU time (user + system) of each. The encoder's times are Google Benchmark's (the coding loop
# only, the raw file read before it). BENCH_CPU picks the pinned core (default 0), BENCH_OUT the
# output folder (/dev/shm takes the disk's write-back out of the wall times), BENCH_BASE a second
# edit_run (an older build) timed in the same rounds, whose outputs must equal this build's.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fixtures="${VANTRO_FIXTURES:-$PWD/build/fixtures}"
mkdir -p "$fixtures"
src="$fixtures/bench_edit.vob"; short="$fixtures/bench_edit_10s.vob"; mp3="$fixtures/bench_edit.mp3"
still="$fixtures/ee_still.jpg"
makeVob() {  # makeVob SECONDS OUT
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t "$1" -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835008 -g 12 -bf 2 -sc_threshold 1000000000 \
    -c:a mp2 -b:a 192k -f vob "$2"
}
[ -s "$src" ] || makeVob 600 "$src"
[ -s "$short" ] || makeVob 10 "$short"
if [ ! -s "$mp3" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 600 -f wav - | lame --quiet -b 128 - "$mp3"
fi
# The fixtures' still image, made as their recipe makes it.
[ -s "$still" ] || ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=352x288 -frames:v 1 "$still"
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
cmake --build build/rel -j3 --target edit_run encoder_bench >/dev/null
work="$fixtures/bench_edit_kinds_work"
rm -rf "$work" && mkdir -p "$work"
out="${BENCH_OUT:-$work}"
mkdir -p "$out"
run=build/rel/bench/edit_run

tc() {  # frames at 25 Hz -> time code
  local f=$1
  printf '%02d:%02d:%02d:%02d' $((f / 90000)) $((f / 1500 % 60)) $((f / 25 % 60)) $((f % 25))
}
header() { printf '# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n'; }

# 1. Cuts and dissolves. A dissolve line takes the previous file from the zero-length line
# before it (at the previous cut's OUT) into its own range's first 25 frames.
cuts="$work/cuts.edl"; dis="$work/dissolves.edl"
header > "$cuts"; header > "$dis"
for k in $(seq 0 19); do
  in=$((k * 744 + 23)); end=$((in + 624))
  echo "\"$src\" VA C $(tc $in) $(tc $end)" >> "$cuts"
  if [ "$k" -eq 0 ]; then
    echo "\"$src\" VA C $(tc $in) $(tc $end)" >> "$dis"
  else
    echo "\"$src\" VA C $(tc $prev) $(tc $prev)" >> "$dis"
    echo "\"$src\" VA D 25 $(tc $in) $(tc $end)" >> "$dis"
  fi
  prev=$end
done

# 2. The still and the gap between two one-second cuts starting at GOPs. A gap needs separate
# picture and sound lines: a VA line's gap is closed up.
# The two cuts alone tell the segment's own share.
stillList="$work/still.edl"; gap="$work/gap.edl"; ends="$work/ends.edl"
{
  header
  echo "\"$short\" VA C $(tc 24) $(tc 49)"
  echo "\"$short\" VA C $(tc 72) $(tc 97)"
} > "$ends"
{
  header
  echo "\"$short\" VA C $(tc 24) $(tc 49)"
  echo "\"$still\" V C 00:00:00:00 00:01:00:00"
  echo "\"$short\" VA C $(tc 72) $(tc 97)"
} > "$stillList"
{
  header
  for m in V A; do echo "\"$short\" $m C $(tc 24) $(tc 49) 00:00:00:00 00:00:01:00"; done
  for m in V A; do echo "\"$short\" $m C $(tc 72) $(tc 97) 00:01:01:00 00:01:02:00"; done
} > "$gap"

# The still and the gap standing almost alone: one-picture cuts at an I picture set the format.
stillAlone="$work/still_alone.edl"; gapAlone="$work/gap_alone.edl"
{
  header
  echo "\"$short\" V C $(tc 24) $(tc 25)"
  echo "\"$still\" V C 00:00:00:00 00:01:00:00"
} > "$stillAlone"
{
  header
  echo "\"$short\" V C $(tc 24) $(tc 25) 00:00:00:00 00:00:00:01"
  echo "\"$short\" V C $(tc 24) $(tc 25) 00:01:00:00 00:01:00:01"
} > "$gapAlone"

# 3. MP3 only, and the concat list over the same ranges.
mp3List="$work/mp3.edl"; concat="$work/concat.txt"
header > "$mp3List"; : > "$concat"
for k in $(seq 0 19); do
  in=$((k * 750 + 25)); end=$((in + 625))
  echo "\"$mp3\" A C $(tc $in) $(tc $end)" >> "$mp3List"
  printf "file '%s'\ninpoint %.2f\noutpoint %.2f\n" "$mp3" "$(echo "$in / 25" | bc -l)" "$(echo "$end / 25" | bc -l)" >> "$concat"
done

cat "$src" "$short" "$mp3" "$still" > /dev/null
cpu="${BENCH_CPU:-0}"
echo "cores: $(nproc --all) ($(nproc) allowed), pinned to CPU $cpu; load average $(cut -d' ' -f1-3 /proc/loadavg)"

# The dissolve run's coded pictures, for the encoder alone: output frames 624 k to 624 k + 24
# of cuts 2 to 20.
taskset -c "$cpu" "$run" "$dis" "$out/dis.mpg" 1 4 >/dev/null
raw="$out/dissolves.yuv"
ffmpeg -nostdin -v error -y -i "$out/dis.mpg" -map 0:v:0 -vf "select='gte(n\,624)*lt(mod(n\,624)\,25)'" \
  -fps_mode passthrough -pix_fmt yuv420p -f rawvideo "$raw"
[ "$(stat -c %s "$raw")" -eq $((475 * 720 * 576 * 3 / 2)) ] || { echo "the dissolve run did not give 475 coded pictures"; exit 1; }

source bench/timing.sh
encoder() {  # -> "wall cpu" of the coding loop, seconds
  VANTRO_BENCH_SEGMENTS="$raw" taskset -c "$cpu" build/rel/bench/encoder_bench --benchmark_filter=BM_EncoderSegments \
    --benchmark_format=json 2>/dev/null | python3 -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"][0]; print("%.3f %.3f" % (b["real_time"] / 1000, b["cpu_time"] / 1000))'
}
# Runs this build's edit (and the base build's, compared) into OUT; prints this build's times.
edit() {  # edit NAME LIST OUT MODE FORMAT
  local name="$1" list="$2" o="$3"
  local t; t="$(timed "$o" "$run" "$list" "$o" "$4" "$5")"
  if [ -n "${BENCH_BASE:-}" ]; then
    mv "$o" "$o.new"
    echo "$(timed "$o" "$BENCH_BASE" "$list" "$o" "$4" "$5")" >> "$work/base_$name"
    cmp -s "$o" "$o.new" || echo "the two builds' outputs differ: $name" >&2
    mv "$o.new" "$o"
  fi
  echo "$t"
}
declare -A runs
names="cuts dissolves encoder ends still cp_still gap cp_gap still_alone cp_still_alone gap_alone cp_gap_alone"
names+=" mp3 ffmpeg_mp3"
for n in $names; do runs[$n]=""; done
for r in $(seq 1 "${BENCH_ROUNDS:-3}"); do
  runs[cuts]+="$(edit cuts "$cuts" "$out/cuts.mpg" 1 4)"$'\n'
  runs[dissolves]+="$(edit dissolves "$dis" "$out/dis.mpg" 1 4)"$'\n'
  runs[encoder]+="$(encoder)"$'\n'
  runs[ends]+="$(edit ends "$ends" "$out/ends.mpg" 1 4)"$'\n'
  runs[still]+="$(edit still "$stillList" "$out/still.mpg" 1 4)"$'\n'
  runs[cp_still]+="$(timed "$out/copy.mpg" cp "$out/still.mpg" "$out/copy.mpg")"$'\n'
  rm -f "$out/copy.mpg"
  runs[gap]+="$(edit gap "$gap" "$out/gap.mpg" 1 4)"$'\n'
  runs[cp_gap]+="$(timed "$out/copy.mpg" cp "$out/gap.mpg" "$out/copy.mpg")"$'\n'
  rm -f "$out/copy.mpg"
  for k in still_alone gap_alone; do
    [ "$k" = still_alone ] && list="$stillAlone" || list="$gapAlone"
    runs[$k]+="$(edit $k "$list" "$out/$k.mpg" 1 4)"$'\n'
    runs[cp_$k]+="$(timed "$out/copy.mpg" cp "$out/$k.mpg" "$out/copy.mpg")"$'\n'
    rm -f "$out/copy.mpg"
  done
  runs[mp3]+="$(edit mp3 "$mp3List" "$out/mp3.mp3" 1 1)"$'\n'
  runs[ffmpeg_mp3]+="$(timed "$out/ff.mp3" ffmpeg -nostdin -v quiet -y -threads 1 -f concat -safe 0 -i "$concat" -c copy -f mp3 "$out/ff.mp3")"$'\n'
  rm -f "$out/ff.mp3"
done
wall() { echo "${runs[$1]}" | sed '/^$/d' | cut -d' ' -f1 | best; }
cput() { echo "${runs[$1]}" | sed '/^$/d' | cut -d' ' -f2 | best; }
ratio() { echo "$1 / $2" | bc -l | cut -c1-5; }
sum() { echo "$1 + $2" | bc -l; }

# The judges once, outside the timings.
for f in dis.mpg cuts.mpg ends.mpg still.mpg gap.mpg still_alone.mpg gap_alone.mpg mp3.mp3; do
  e="$(ffmpeg -nostdin -v error -err_detect explode -i "$out/$f" -f null - 2>&1 | head -3)"
  [ -z "$e" ] || echo "strict decode of $f: $e"
done

echo "1. 20 cuts joined by 19 dissolves of 25 frames ($(stat -c %s "$out/dis.mpg") bytes):"
echo "   dissolves:            $(wall dissolves) s wall, $(cput dissolves) s CPU"
echo "   cuts alone:           $(wall cuts) s wall, $(cput cuts) s CPU"
echo "   encoder, 475 pictures: $(wall encoder) s wall, $(cput encoder) s CPU"
echo "   dissolves / (cuts + encoder): $(ratio "$(wall dissolves)" "$(sum "$(wall cuts)" "$(wall encoder)")") by wall," \
  "$(ratio "$(cput dissolves)" "$(sum "$(cput cuts)" "$(cput encoder)")") by CPU (goal <= 1.1)"
for k in still gap; do
  size=$(stat -c %s "$out/$k.mpg")
  echo "2. 60-second $k between two one-second cuts, $size bytes:"
  echo "   edit: $(wall $k) s wall, $(cput $k) s CPU ($(echo "$size / $(wall $k) / 1000000" | bc -l | cut -c1-6) MB/s)"
  echo "   cp:   $(wall cp_$k) s wall, $(cput cp_$k) s CPU ($(echo "$size / $(wall cp_$k) / 1000000" | bc -l | cut -c1-6) MB/s)"
  echo "   edit/cp throughput: $(ratio "$(wall cp_$k)" "$(wall $k)") by wall, $(ratio "$(cput cp_$k)" "$(cput $k)") by CPU (goal >= 0.5)"
  # The segment alone: what the edit adds to the two cuts, over the bytes it adds.
  net=$((size - $(stat -c %s "$out/ends.mpg")))
  tw=$(echo "$(wall $k) - $(wall ends)" | bc -l); tcpu=$(echo "$(cput $k) - $(cput ends)" | bc -l)
  echo "   the $k alone (edit - the two cuts alone, $net bytes): $tw s wall, $tcpu s CPU;" \
    "throughput/cp $(echo "$net / $size * $(wall cp_$k) / $tw" | bc -l | cut -c1-5) by wall," \
    "$(echo "$net / $size * $(cput cp_$k) / $tcpu" | bc -l | cut -c1-5) by CPU"
done
echo "   the two cuts alone: $(wall ends) s wall, $(cput ends) s CPU"
for k in still_alone gap_alone; do
  size=$(stat -c %s "$out/$k.mpg")
  echo "2b. ${k%_alone} standing alone after a one-picture cut (SD MPEG-2 PS), $size bytes:"
  echo "   edit: $(wall $k) s wall, $(cput $k) s CPU; cp: $(wall cp_$k) s wall, $(cput cp_$k) s CPU"
  echo "   edit/cp throughput: $(ratio "$(wall cp_$k)" "$(wall $k)") by wall, $(ratio "$(cput cp_$k)" "$(cput $k)") by CPU (goal >= 0.5)"
done
echo "3. MP3 only, 20 cuts of 25 s of a 10-minute file ($(stat -c %s "$out/mp3.mp3") bytes):"
echo "   edit:          $(wall mp3) s wall, $(cput mp3) s CPU"
echo "   ffmpeg concat: $(wall ffmpeg_mp3) s wall, $(cput ffmpeg_mp3) s CPU"
echo "   ffmpeg/edit: $(ratio "$(wall ffmpeg_mp3)" "$(wall mp3)") by wall, $(ratio "$(cput ffmpeg_mp3)" "$(cput mp3)") by CPU (goal >= 3)"
if [ -n "${BENCH_BASE:-}" ]; then
  for n in cuts dissolves ends still gap still_alone gap_alone mp3; do
    b=$(sed '/^$/d' "$work/base_$n")
    echo "   base build's $n: $(echo "$b" | cut -d' ' -f1 | best) s wall, $(echo "$b" | cut -d' ' -f2 | best) s CPU"
  done
fi
rm -f "$out/dis.mpg" "$out/cuts.mpg" "$out/ends.mpg" "$out/still.mpg" "$out/gap.mpg" "$out/still_alone.mpg" \
  "$out/gap_alone.mpg" "$out/mp3.mp3" "$raw"
rm -rf "$work"
