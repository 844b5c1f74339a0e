#!/usr/bin/env bash
# What a frame-accurate cut costs over a GOP-accurate cut of the same list: 100 cuts of 30
# pictures, each starting inside a GOP, of one 20 s source (720x576, 6 Mbit/s, GOPs of 12 with
# two B pictures), cut both ways by each program given, the programs and modes taking turns in
# every round so that a change in the machine's load falls on all of them. Prints CPU (user +
# system) and wall seconds, peak RSS, the medians, and the CPU a cut costs over the GOP cut.
# The outputs of the programs are compared (cmp) in every mode.
#
#   bench/cut_cost.sh [BIN...]     BIN: vantro programs (default build/rel/app/vantro, built as
#                                  a Release tree when missing)
# BENCH_OUT sets the scratch folder (default build/bench_cuts), BENCH_ROUNDS the rounds
# (default 5), BENCH_CUTS the cut count (default 100).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=(build/rel/app/vantro)
if [ ! -x "${bins[0]}" ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/rel -j3 --target vantro >/dev/null
fi
work="${BENCH_OUT:-$PWD/build/bench_cuts}"
rounds="${BENCH_ROUNDS:-5}"
n="${BENCH_CUTS:-100}"
mkdir -p "$work"
src="$work/source.mpg"
if [ ! -s "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 20 -c:v mpeg2video -b:v 6M -g 12 -bf 2 -c:a mp2 -b:a 192k -f vob "$src"
fi
list="$work/cuts_$n.edl"
printf '# TYPE=EDL\n# VERSION=3.0.0\n' > "$list"
for k in $(seq 0 $((n - 1))); do
  in=$(( (k * 37) % 450 + 5 ))
  [ $((in % 12)) = 0 ] && in=$((in + 1))
  echo "\"$src\" VA C $in $((in + 30))" >> "$list"
done
cat "$src" > /dev/null
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), cuts: $n, rounds: $rounds"
rows="$work/rows.txt"
: > "$rows"
for r in $(seq 1 "$rounds"); do
  for i in "${!bins[@]}"; do
    for mode in frame gop; do
      opt=()
      [ "$mode" = gop ] && opt=(/mode:gop)
      out="$work/out_${i}_$mode.mpg"
      rm -f "$out"
      /usr/bin/time -f "%U %S %e %M" -o "$work/time.txt" "${bins[$i]}" "${opt[@]}" "$list" "$out" >/dev/null 2>&1 ||
        { echo "${bins[$i]} $mode failed" >&2; exit 1; }
      read -r user sys wall rss < "$work/time.txt"
      printf '%s\t%s\t%s\t%s\t%s\n' "$i" "$mode" "$(echo "$user + $sys" | bc)" "$wall" "$rss" >> "$rows"
    done
  done
done
for mode in frame gop; do
  for i in "${!bins[@]}"; do
    [ "$i" = 0 ] && continue
    cmp -s "$work/out_0_$mode.mpg" "$work/out_${i}_$mode.mpg" && same=identical || same=DIFFERENT
    echo "$mode output of ${bins[$i]}: $same to ${bins[0]}'s"
  done
done
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
printf '%-36s %-6s %9s %9s %10s\n' program mode "CPU s" "wall s" "RSS KiB"
for i in "${!bins[@]}"; do
  for mode in frame gop; do
    sel() { awk -F'\t' -v i="$i" -v m="$mode" -v c="$1" '$1 == i && $2 == m {print $c}' "$rows"; }
    printf '%-36s %-6s %9s %9s %10s\n' "${bins[$i]}" "$mode" "$(sel 3 | median)" "$(sel 4 | median)" "$(sel 5 | median)"
  done
  f=$(awk -F'\t' -v i="$i" '$1 == i && $2 == "frame" {print $3}' "$rows" | median)
  g=$(awk -F'\t' -v i="$i" '$1 == i && $2 == "gop" {print $3}' "$rows" | median)
  printf '%s: frame-accurate over GOP-accurate %.1f ms CPU a cut\n' "${bins[$i]}" "$(echo "($f - $g) * 1000 / $n" | bc -l)"
done
