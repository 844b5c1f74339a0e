# Shared by the whole-command benchmark scripts (sourced; they set $work and $cpu first).
# best: the smallest of the numbers on standard input.
best() { sort -n | head -1; }
# timed OUT COMMAND... prints "wall cpu" in seconds (cpu = user + system) of one run of COMMAND
# pinned to CPU $cpu. OUT is removed first, so that neither an edit (which renames its
# temporary file over an existing output) nor cp (which truncates it) pays for dropping the
# previous run's file.
timed() {
  local target="$1"; shift
  rm -f "$target"
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" taskset -c "$cpu" "$@" >/dev/null
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$work/time.txt"
}
