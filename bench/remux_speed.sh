#!/usr/bin/env bash
# Whole-file remux of a program stream into a transport stream, and a GOP-accurate cut of most
# of it into a program stream: CPU and wall time of vantro beside ffmpeg -c copy, cp and dd bs=1M
# of the same file in the same run, on all CPUs and pinned to one, each case ROUNDS times in turn
# (so that a change in the machine's load falls on all).
#
#   bench/remux_speed.sh [BIN]     BIN: the vantro program (default build/rel/app/vantro, built
#                                  as a Release tree when missing)
# BENCH_SECONDS sets the source's length (default 100: about 200 MB at 15 Mbit/s), BENCH_OUT the
# scratch folder (default build/bench_remux; a folder on /dev/shm takes the disk out of it),
# BENCH_ROUNDS the rounds (default 3), BENCH_CPU the CPU of the pinned runs (default 0).
# A second copy of the script run at the same time gives the loaded figures.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin="${1:-build/rel/app/vantro}"
if [ ! -x "$bin" ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/rel -j"$(nproc)" --target vantro >/dev/null
fi
work="${BENCH_OUT:-$PWD/build/bench_remux}"
seconds="${BENCH_SECONDS:-100}"
rounds="${BENCH_ROUNDS:-3}"
cpu="${BENCH_CPU:-0}"
mkdir -p "$work"
src="$work/source_${seconds}s.mpg"
if [ ! -s "$src" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t "$seconds" \
    -c:v mpeg2video -b:v 15M -minrate 15M -maxrate 15M -bufsize 1835008 -g 12 -bf 2 \
    -c:a mp2 -b:a 192k -f vob "$src"
fi
out="$work/out"
# The cut keeps whole GOPs from a tenth of the way in to 4 s before the end (12 pictures a GOP
# at 25 a second).
cut_in=$(( seconds * 25 / 10 / 12 * 12 ))
cut_out=$(( (seconds * 25 - 100) / 12 * 12 ))
list="$work/cut_${seconds}s.edl"
printf '# TYPE=EDL\n# VERSION=3.0.0\n"%s" VA C %d %d\n' "$src" "$cut_in" "$cut_out" > "$list"
cut_from=$(awk -v f="$cut_in" 'BEGIN { printf "%.2f", f / 25 }')
cut_to=$(awk -v f="$cut_out" 'BEGIN { printf "%.2f", f / 25 }')

# run NAME PIN COMMAND...: runs COMMAND under /usr/bin/time (pinned to $cpu when PIN is 1) and
# prints one row: user, system, user+system and wall seconds.
run() {
  local name=$1 pin=$2
  shift 2
  rm -f "$out"
  local pinned=()
  [ "$pin" = 1 ] && pinned=(taskset -c "$cpu")
  /usr/bin/time -f "%U %S %e" -o "$work/time.txt" "${pinned[@]}" "$@" >/dev/null 2>"$work/err.txt" ||
    { cat "$work/err.txt" >&2; echo "$name failed" >&2; exit 1; }
  read -r user sys wall < "$work/time.txt"
  printf '%-22s %6s %8s %8s %8.2f %8s\n' "$name" "$round" "$user" "$sys" "$(echo "$user + $sys" | bc)" "$wall"
  printf '%s\t%s\t%s\n' "$name" "$(echo "$user + $sys" | bc)" "$wall" >> "$work/rows.txt"
}

# The median of each case over the rounds, and the ratios the program is judged by.
summary() {
  echo
  echo "medians over $rounds round(s):"
  awk -F'\t' '
    function median(list, n,   a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { if (!($1 in cpu)) order[++cases] = $1; cpu[$1] = cpu[$1] " " $2; wall[$1] = wall[$1] " " $3 }
    END {
      printf "%-22s %8s %8s\n", "case", "CPU s", "wall s"
      for (i = 1; i <= cases; ++i) {
        c = order[i]; m[c] = median(cpu[c]); printf "%-22s %8.2f %8.2f\n", c, m[c], median(wall[c])
      }
      printf "remux: CPU / pinned %.2f, CPU / ffmpeg %.2f\n", m["vantro /format:T"] / m["vantro /format:T, 1cpu"], m["vantro /format:T"] / m["ffmpeg -c copy"]
      printf "GOP cut: CPU / pinned %.2f, CPU / ffmpeg %.2f\n", m["vantro GOP cut"] / m["vantro GOP cut, 1cpu"], m["vantro GOP cut"] / m["ffmpeg cut -c copy"]
    }' "$work/rows.txt"
}

rm -f "$work/rows.txt"
echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg); source $(stat -c %s "$src") bytes; output in $work"
printf '%-22s %6s %8s %8s %8s %8s\n' case round "user s" "sys s" "CPU s" "wall s"
for round in $(seq 1 "$rounds"); do
  run "vantro /format:T" 0 "$bin" /format:T "$src" "$out.ts"
  run "vantro /format:T, 1cpu" 1 "$bin" /format:T "$src" "$out.ts"
  run "ffmpeg -c copy" 0 ffmpeg -nostdin -v error -y -i "$src" -map 0 -c copy -f mpegts "$out"
  run "ffmpeg -c copy, 1cpu" 1 ffmpeg -nostdin -v error -y -i "$src" -map 0 -c copy -f mpegts "$out"
  run "vantro GOP cut" 0 "$bin" /mode:gop "$list" "$out.mpg"
  run "vantro GOP cut, 1cpu" 1 "$bin" /mode:gop "$list" "$out.mpg"
  run "ffmpeg cut -c copy" 0 ffmpeg -nostdin -v error -y -ss "$cut_from" -to "$cut_to" -i "$src" -map 0 -c copy -f vob "$out"
  run "ffmpeg cut, 1cpu" 1 ffmpeg -nostdin -v error -y -ss "$cut_from" -to "$cut_to" -i "$src" -map 0 -c copy -f vob "$out"
  run "cp" 0 cp "$src" "$out"
  run "dd bs=1M" 0 dd if="$src" of="$out" bs=1M
done
summary
rm -f "$out" "$out.ts" "$out.mpg" "$work/time.txt" "$work/err.txt" "$work/rows.txt"
