#!/usr/bin/env bash
# Builds an optimised tree with the benchmarks and runs them. Never run by CI.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fixtures="$PWD/build/fixtures"
bash tests/fixtures/make-fixtures.sh "$fixtures"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON -DVANTRO_FIXTURES_DIR="$fixtures"
cmake --build build/release -j"$(nproc)"
for b in build/release/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $b"
  VANTRO_FIXTURES="$fixtures" "$b" "$@"
done
