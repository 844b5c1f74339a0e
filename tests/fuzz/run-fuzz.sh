#!/usr/bin/env bash
# Builds libFuzzer targets with clang (ASan+UBSan) and runs each for SECONDS, seeded with the
# generated fixtures that its NAME.seeds file names (glob patterns, one a line, relative to the
# fixture folder). Without TARGETs it runs every target that has a .seeds file. A crash, leak
# or input slower than 2 s fails the run.
#   usage: run-fuzz.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
seconds=${1:?usage: run-fuzz.sh SECONDS [TARGET...]}
shift
root=$PWD
fixtures="$root/build/fixtures"
tree="$root/build/fuzz-seeded"
bash tests/fixtures/make-fixtures.sh "$fixtures" >/dev/null

CC=clang CXX=clang++ cmake -S . -B "$tree" -G Ninja -DVANTRO_SANITIZE=asan -DVANTRO_FUZZ=ON \
  -DBUILD_TESTING=OFF -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/*_fuzz.seeds; do
    [ -e "$seeds" ] || continue
    targets+=("$(basename "$seeds" .seeds)")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
cmake --build "$tree" -j"$(nproc)" --target "${targets[@]}"

for t in "${targets[@]}"; do
  work="$tree/work/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/seeds"
  if [ -f "tests/fuzz/$t.seeds" ]; then
    while IFS= read -r pattern; do
      [ -n "$pattern" ] || continue
      for f in $fixtures/$pattern; do
        [ -f "$f" ] && cp "$f" "$work/seeds/"
      done
    done < "tests/fuzz/$t.seeds"
  fi
  echo "== fuzzing $t for ${seconds}s ($(ls "$work/seeds" | wc -l) seeds)"
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$tree/tests/fuzz/$t" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2560 -max_len=65536 \
        -print_final_stats=1 corpus seeds > "$work/log.txt" 2>&1); then
    tail -n 80 "$work/log.txt"
    echo "fuzz target $t failed; inputs and log in $work"
    exit 1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/log.txt" || true
done
echo "fuzzing passed"
