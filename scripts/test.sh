#!/usr/bin/env bash
# Installs what is missing, builds with ASan+UBSan (g++ warnings as errors) and runs every
# test, runs the editor's tests, the front-end tests and the demo again against a Release build,
# the kernel table and picture tests in the portable tree, then builds the threaded tests with
# TSan and runs those. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source scripts/packages.sh
install_missing_packages

# The time-text tests also run under a locale whose decimal separator is a comma.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

jobs=$(nproc)
fixtures="$PWD/build/fixtures"

# The test streams are made while the tree builds: most recipes run one encoder thread, so
# left to the first test they would hold every other test back with the cores idle.
mkdir -p build
bash tests/fixtures/make-fixtures.sh "$fixtures" > build/make-fixtures.log 2>&1 &
fixtures_pid=$!
trap 'kill "$fixtures_pid" 2>/dev/null || true' EXIT

# g++ warnings fail the sanitizer build, so the tree stays free of them.
cmake -S . -B build/asan -G Ninja -DVANTRO_SANITIZE=asan -DVANTRO_WERROR=ON -DVANTRO_FIXTURES_DIR="$fixtures"
cmake --build build/asan -j"$jobs"
if ! wait "$fixtures_pid"; then
  cat build/make-fixtures.log >&2
  echo "making the test streams failed" >&2
  exit 1
fi
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs")

# The program as users build it (Release, scripts/demo.sh's build), driven by the same front-end
# tests and the demo, and the editor's tests built against the same optimised library: an
# allocator, a memory layout or an inlining the sanitizers hide can fail there alone. Of the
# tests only the editor's are built again (their own code at -Og); the front-end tests are the
# sanitizer tree's, pointed at the Release program.
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_WERROR=ON -DBUILD_TESTING=ON \
  -DVANTRO_QUICK_TESTS=ON -DVANTRO_EDITOR_TESTS_ALONE=ON -DVANTRO_FIXTURES_DIR="$fixtures"
cmake --build build/rel -j"$jobs" --target vantro editor_tests
release_program="$PWD/build/rel/app/vantro"
# Test folders that hold one test program's tests alone (the trees define every other one too).
only_tests() {
  mkdir -p "$1"
  printf 'include("%s")\n' "$2" > "$1/CTestTestfile.cmake"
}
only_tests build/rel/editor-stage "$PWD/build/rel/tests/editor_tests[1]_include.cmake"
(cd build/rel/editor-stage && ctest --output-on-failure -j"$jobs")
only_tests build/asan/front-end "$PWD/build/asan/tests/app_tests[1]_include.cmake"
(cd build/asan/front-end && VANTRO_PROGRAM="$release_program" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs")
bash scripts/demo.sh --no-build "$release_program" build/rel/demo

# The portable tree (no SIMD code, no vectorised loop anywhere): the kernel table and the
# decoder's picture tests, with the pictures' part of the library alone. Built at -O1 and in
# batches of sources (half the compile time): the proof is in the values; the disassembly of a
# Release portable build is bench/portable_simd.sh's.
cmake -S . -B build/portable-tests -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON -DVANTRO_PORTABLE=ON -DVANTRO_WERROR=ON \
  -DBUILD_TESTING=ON -DVANTRO_FIXTURES_DIR="$fixtures"
cmake --build build/portable-tests -j"$jobs" --target portable_tests
(cd build/portable-tests && VANTRO_FIXTURES="$fixtures" ./tests/portable_tests)

# libFuzzer targets (clang, ASan+UBSan), side by side: a minute each when they fit the slots,
# else the minute shared out among them, at least 20 seconds each (run-fuzz.sh).
bash tests/fuzz/run-fuzz.sh 60

cmake -S . -B build/tsan -G Ninja -DVANTRO_SANITIZE=tsan -DVANTRO_FIXTURES_DIR="$fixtures"
cmake --build build/tsan -j"$jobs" --target threads_tests
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -L threads)
