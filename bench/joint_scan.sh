#!/usr/bin/env bash
# The joint scan of a program stream joined by cat beside one read of the same file. A list entry
# without OUT over such a file makes the program count its pictures across the joints (the stamps
# start again at each one), and it keeps what it found as an index file beside the source, which
# the segment then reads instead of scanning again. The scan is the time of that edit without
# an index file less the time of the same edit with its OUT given and the index file present
# (nothing scanned). Both edits copy only the last second. `cat FILE > /dev/null` runs in the
# same rounds.
#
#   bench/joint_scan.sh [MB] [BIN]   MB: the joined file's size (default 1800: 1.8 GB); BIN: the
#                                    vantro program (default build/rel/app/vantro, built as a
#                                    Release tree when missing)
# BENCH_OUT sets the scratch folder (default build/bench_joints; the joined file is made there
# and kept), BENCH_ROUNDS the rounds (default 3), BENCH_CPU the CPU every run is pinned to
# (default 0). Each case's best round counts; every run reads the file from the page cache
# (the machine needs the file's size free in memory).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mb="${1:-1800}"
bin="${2:-build/rel/app/vantro}"
if [ ! -x "$bin" ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/rel -j3 --target vantro >/dev/null
fi
work="${BENCH_OUT:-$PWD/build/bench_joints}"
rounds="${BENCH_ROUNDS:-3}"
cpu="${BENCH_CPU:-0}"
mkdir -p "$work"

# Two recordings of unequal length (so that no sample of the file lands at the same place in
# every piece), 720x576 at 15 Mbit/s with MP2 sound, joined a b a b ... up to the size asked for.
piece() {
  local name=$1 seconds=$2 tone=$3
  [ -s "$work/$name" ] && return 0
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 \
    -f lavfi -i "sine=frequency=$tone:sample_rate=48000" -t "$seconds" \
    -c:v mpeg2video -b:v 15M -minrate 15M -maxrate 15M -bufsize 1835008 -g 12 -bf 2 \
    -c:a mp2 -b:a 192k -f vob "$work/$name.tmp"
  mv "$work/$name.tmp" "$work/$name"
}
piece a.mpg 20 440
piece b.mpg 13 880
joined="$work/joined_${mb}MB.mpg"
frames=0
if [ ! -s "$joined" ] || [ ! -s "$joined.frames" ]; then
  : > "$joined.tmp"
  while [ "$(stat -c %s "$joined.tmp")" -lt $((mb * 1000000)) ]; do
    cat "$work/a.mpg" >> "$joined.tmp"
    frames=$((frames + 500))
    [ "$(stat -c %s "$joined.tmp")" -ge $((mb * 1000000)) ] && break
    cat "$work/b.mpg" >> "$joined.tmp"
    frames=$((frames + 325))
  done
  mv "$joined.tmp" "$joined"
  echo "$frames" > "$joined.frames"
fi
frames=$(cat "$joined.frames")
size=$(stat -c %s "$joined")

# The last second, without and with its OUT.
header='# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n'
printf "$header\"%s\" VA C %d\n" "$joined" $((frames - 25)) > "$work/scan.edl"
printf "$header\"%s\" VA C %d %d\n" "$joined" $((frames - 25)) "$frames" > "$work/given.edl"

source bench/timing.sh
# The index file the program leaves beside the file spares the next run its reading.
clean() { rm -f "$work"/*.idx "$work/out.mpg"; }
echo "cores: $(nproc), pinned to CPU $cpu; $joined: $size bytes, $frames pictures"
cat "$joined" > /dev/null
catRuns=""; scanRuns=""; givenRuns=""
for r in $(seq 1 "$rounds"); do
  catRuns+="$(timed "$work/none" bash -c 'cat "$1" > /dev/null' cat "$joined")"$'\n'
  clean
  scanRuns+="$(timed "$work/out.mpg" "$bin" "$work/scan.edl" "$work/out.mpg")"$'\n'
  got=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$work/out.mpg" | tr -d ",[:space:]")
  [ "$got" = 25 ] || { echo "the edit without OUT wrote $got pictures, not 25" >&2; exit 1; }
  givenRuns+="$(timed "$work/out.mpg" "$bin" "$work/given.edl" "$work/out.mpg")"$'\n'
  clean
done
row() {
  local name=$1 runs=$2
  local wall cpu_s
  wall=$(echo "$runs" | awk 'NF{print $1}' | best)
  cpu_s=$(echo "$runs" | awk 'NF{print $2}' | best)
  printf '%-34s %8s %8s %9.0f\n' "$name" "$wall" "$cpu_s" "$(echo "$size / $wall / 1000000" | bc -l)"
  eval "${3}=$wall; ${3}Cpu=$cpu_s"
}
printf '%-34s %8s %8s %9s\n' case "wall s" "CPU s" "MB/s"
row "cat file > /dev/null" "$catRuns" catWall
row "vantro, no OUT, no index file" "$scanRuns" scanWall
row "vantro, OUT given, index present" "$givenRuns" givenWall
printf 'joint scan (the difference): %.3f s wall, %.2f x one read by cat; %.3f CPU s (cat %.3f)\n' \
  "$(echo "$scanWall - $givenWall" | bc -l)" "$(echo "($scanWall - $givenWall) / $catWall" | bc -l)" \
  "$(echo "$scanWallCpu - $givenWallCpu" | bc -l)" "$catWallCpu"
rm -f "$work/time.txt" "$work/out.mpg"
