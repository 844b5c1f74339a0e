#!/usr/bin/env bash
# Builds libFuzzer targets with clang (ASan+UBSan) and runs them side by side, seeded with the
# generated fixtures that its NAME.seeds file names (glob patterns, one a line, relative to the
# fixture folder). Without TARGETs it runs every target that has a .seeds file. A NAME.options
# file adds libFuzzer flags, one a line, after the common ones (so its -max_len wins); @HERE@ in
# it names this folder (for a -dict file). A crash, leak or input slower than 10 s fails the run.
# The targets that read whole files through the library (their .options say -detect_leaks=0) leave
# the leak check to the end of the run: their inputs grow the library's per-file caches, which
# libFuzzer would take for a leak and answer by running every input twice with a scan of the heap;
# a real leak still fails the run at its end, with its allocation's stack. They also keep to
# libFuzzer's plain schedule (-entropic=0): the entropic one keeps a count of every feature an
# input reaches, which costs these targets, whose inputs each reach tens of thousands, about a
# third of their time, and in a run of the same length they reached at least as much without it.
# Freed memory waits in a 64 MiB quarantine (several inputs' worth) rather than 256: a larger one
# only makes every input touch fresh pages. At most two targets a core run at once (more would
# starve each input past the 10 s limit on a small machine); when the targets need more than one
# round, each gets max(20, SECONDS x slots / targets) seconds, so the whole run stays near
# SECONDS. VANTRO_FIXTURES_DIR names fixtures made already (they are then not made again),
# FUZZ_SLOTS caps the targets run at once (a shared machine), FUZZ_TREE the build folder.
#   usage: run-fuzz.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
seconds=${1:?usage: run-fuzz.sh SECONDS [TARGET...]}
shift
root=$PWD
fixtures="${VANTRO_FIXTURES_DIR:-$root/build/fixtures}"
tree="${FUZZ_TREE:-$root/build/fuzz-seeded}"
[ -n "${VANTRO_FIXTURES_DIR:-}" ] || bash tests/fixtures/make-fixtures.sh "$fixtures" >/dev/null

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
cmake --build "$tree" -j"${FUZZ_SLOTS:-$(nproc)}" --target "${targets[@]}"

# Every target runs at once for the same time, each in a folder of its own.
run_one() {
  local t=$1 work="$tree/work/$1"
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
  local extra=()
  if [ -f "tests/fuzz/$t.options" ]; then
    while IFS= read -r option; do
      [ -n "$option" ] && extra+=("${option//@HERE@/$root/tests/fuzz}")
    done < "tests/fuzz/$t.options"
  fi
  (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64 \
     UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$tree/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=65536 \
     "${extra[@]}" -print_final_stats=1 corpus seeds > "$work/log.txt" 2>&1)
}

slots=${FUZZ_SLOTS:-$(( $(nproc) * 2 ))}
if [ ${#targets[@]} -gt "$slots" ]; then
  seconds=$(( seconds * slots / ${#targets[@]} ))
  [ "$seconds" -ge 20 ] || seconds=20
fi

failed=0
finish_one() {
  local t=$1 pid=$2
  if ! wait "$pid"; then
    tail -n 80 "$tree/work/$t/log.txt"
    echo "fuzz target $t failed; inputs and log in $tree/work/$t"
    failed=1
  else
    echo "$t: $(grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$tree/work/$t/log.txt" | tr '\n' ' ' || echo done)"
  fi
}

running_t=()
running_p=()
for t in "${targets[@]}"; do
  if [ ${#running_p[@]} -ge "$slots" ]; then
    finish_one "${running_t[0]}" "${running_p[0]}"
    running_t=("${running_t[@]:1}")
    running_p=("${running_p[@]:1}")
  fi
  echo "== fuzzing $t for ${seconds}s"
  run_one "$t" &
  running_t+=("$t")
  running_p+=($!)
done
for i in "${!running_p[@]}"; do
  finish_one "${running_t[$i]}" "${running_p[$i]}"
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzzing passed"
