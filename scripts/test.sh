#!/usr/bin/env bash
# Installs what is missing, builds with ASan+UBSan and runs every test, then builds the
# threaded tests with TSan and runs those. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

PACKAGES=(
  build-essential cmake ninja-build googletest libgtest-dev libbenchmark-dev ffmpeg python3
  libjpeg-dev libtiff-dev mjpegtools mpeg2dec pkg-config libmpeg2-4-dev libmjpegtools-dev
  vcdimager clang libclang-rt-14-dev
  libjpeg-turbo-progs libtiff-tools netpbm imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
fixtures="$PWD/build/fixtures"

cmake -S . -B build/asan -G Ninja -DVANTRO_SANITIZE=asan -DVANTRO_FIXTURES_DIR="$fixtures"
cmake --build build/asan -j"$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs")

# libFuzzer targets (clang, ASan+UBSan), a short run of each.
bash tests/fuzz/run-fuzz.sh 20

cmake -S . -B build/tsan -G Ninja -DVANTRO_SANITIZE=tsan -DVANTRO_FIXTURES_DIR="$fixtures"
cmake --build build/tsan -j"$jobs" --target threads_tests
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -L threads)

# libFuzzer runs of the packet readers when clang is there: one minute per target, the targets
# side by side, each seeded with the head of a fixture stream of its kind.
if command -v clang++ >/dev/null 2>&1; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVANTRO_FUZZ=ON -DBUILD_TESTING=OFF -DVANTRO_SANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
  cmake --build build/fuzz -j"$jobs"
  fuzz_pids=()
  for kind in ps:ps2.mpg vob:two.vob vcd:vcd_track.bin es:v_pal.m2v; do
    name=${kind%%:*}
    mkdir -p "build/fuzz/seeds/pktrd_$name" "build/fuzz/corpus/pktrd_$name"
    head -c 32768 "$fixtures/${kind#*:}" > "build/fuzz/seeds/pktrd_$name/head"
    (cd build/fuzz && "./tests/fuzz/pktrd_${name}_fuzz" -max_total_time=60 -max_len=65536 -timeout=10 \
      "corpus/pktrd_$name" "seeds/pktrd_$name" > "pktrd_$name.log" 2>&1) &
    fuzz_pids+=($!)
  done
  fuzz_failed=0
  for pid in "${fuzz_pids[@]}"; do wait "$pid" || fuzz_failed=1; done
  if [ "$fuzz_failed" -ne 0 ]; then
    tail -n 40 build/fuzz/pktrd_*.log
    echo "a packet-reader fuzz target failed" >&2
    exit 1
  fi
  echo "packet-reader fuzz targets ran clean"
fi
