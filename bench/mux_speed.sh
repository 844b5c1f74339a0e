#!/usr/bin/env bash
# The transport-stream figures over several whole runs of the two multiplexer benches, each run
# timing ours and its peers side by side: bench/mux_speed.sh [RUNS] [CPUS].
#   - klv_mux_bench: the 1 GiB loop of mx_klv.ts with its KLV into a transport stream;
#   - mux_bench: the 1 GiB program stream into a transport stream.
# For each run it prints ours, cp and ffmpeg in ms, ours against cp (cp's time over ours: the
# share of cp's throughput) and ffmpeg against ours (ffmpeg's time over ours), then the medians
# of those ratios over the runs. The runs alternate between the two benches, so that a change in
# the machine's speed falls on both alike. RUNS defaults to 5, CPUS (a taskset list) to 2-7.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
runs="${1:-5}"
cpus="${2:-2-7}"
export VANTRO_FIXTURES="${VANTRO_FIXTURES:-$PWD/build/fixtures}"
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON \
  -DVANTRO_FIXTURES_DIR="$VANTRO_FIXTURES" >/dev/null
cmake --build build/rel -j3 --target klv_mux_bench mux_bench >/dev/null
echo "cores: $(nproc), benches pinned to CPUs $cpus"

# ms NAME: the manual time, in ms, of the benchmark whose name starts with NAME, from the
# output on standard input.
ms() { awk -v n="$1" 'index($1, n) == 1 { print $2; exit }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# figures BENCH NAME: runs BENCH's three cases of NAME (BM_OursNAME/, BM_CpNAME/, BM_FfmpegNAME/)
# and sets o, c and f to their times in ms and out to the whole output.
figures() {
  out=$(taskset -c "$cpus" "build/rel/bench/$1" --benchmark_filter="Ours$2/|Cp$2/|Ffmpeg$2/" 2>/dev/null)
  o=$(echo "$out" | ms "BM_Ours$2/"); c=$(echo "$out" | ms "BM_Cp$2/"); f=$(echo "$out" | ms "BM_Ffmpeg$2/")
}

klvCp=""; klvFf=""; tsCp=""; tsFf=""
for r in $(seq 1 "$runs"); do
  figures klv_mux_bench TransportStreamKLV
  klvCp+="$(echo "$c / $o" | bc -l)"$'\n'; klvFf+="$(echo "$f / $o" | bc -l)"$'\n'
  # The editing thread's CPU seconds: what bounds ours once the reading and writing threads
  # keep up (a wall time well above it means our threads waited for a CPU or for each other).
  m=$(echo "$out" | grep -o 'main_s=[0-9.]*' | head -1 | cut -d= -f2)
  printf 'run %d  KLV loop:     ours %5s  cp %5s  ffmpeg %5s ms   of cp %.2f  ffmpeg/ours %.2fx  (editing thread %.0f ms)\n' \
    "$r" "$o" "$c" "$f" "$(echo "$c / $o" | bc -l)" "$(echo "$f / $o" | bc -l)" "$(echo "$m * 1000" | bc -l)"
  figures mux_bench TransportStream
  tsCp+="$(echo "$c / $o" | bc -l)"$'\n'; tsFf+="$(echo "$f / $o" | bc -l)"$'\n'
  printf 'run %d  PS into TS:   ours %5s  cp %5s  ffmpeg %5s ms   of cp %.2f  ffmpeg/ours %.2fx\n' \
    "$r" "$o" "$c" "$f" "$(echo "$c / $o" | bc -l)" "$(echo "$f / $o" | bc -l)"
done
printf 'medians over %d runs: KLV loop %.2f of cp, %.2fx ffmpeg; PS into TS %.2f of cp, %.2fx ffmpeg\n' "$runs" \
  "$(echo "$klvCp" | sed '/^$/d' | median)" "$(echo "$klvFf" | sed '/^$/d' | median)" \
  "$(echo "$tsCp" | sed '/^$/d' | median)" "$(echo "$tsFf" | sed '/^$/d' | median)"
