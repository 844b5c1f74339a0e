#!/usr/bin/env bash
# The cost of keeping the sound as long as the pictures across joins: one list of 50 short
# frame-accurate cuts (51 entries) of the flash-and-burst streams of sync_joins.sh, edited into a
# program stream by two builds of the program in the same run, alternating:
#   bench/sync_joins_speed.sh OURS_VANTRO PEER_VANTRO [RUNS] [CPUS]
# OURS and PEER are the `vantro` programs of two Release trees (for example this tree's and the
# commit before the change, built in a worktree of its own). Prints each run's CPU seconds
# (user + system) and wall seconds of both, then the medians and ours against the peer.
set -euo pipefail
ours=${1:?usage: sync_joins_speed.sh OURS_VANTRO PEER_VANTRO [RUNS] [CPUS]}
peer=${2:?usage: sync_joins_speed.sh OURS_VANTRO PEER_VANTRO [RUNS] [CPUS]}
runs=${3:-7}
cpus=${4:-2-7}
fixtures=${VANTRO_FIXTURES:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/fixtures}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 51 cuts of 5 to 20 frames from the three 150-frame sources, a fixed seed.
python3 - "$fixtures" > "$work/list.edl" <<'EOF'
import random, sys
r = random.Random(50)
print("# TYPE=EDL\n# VERSION=3.0.0")
for k in range(51):
    n = r.randint(5, 20)
    i = r.randint(0, 149 - n)
    print('"%s/sj_%s.mpg" VA C %d %d' % (sys.argv[1], "abc"[k % 3], i, i + n))
EOF
echo "cores: $(nproc), runs pinned to CPUs $cpus"

# one BIN: CPU and wall seconds of one edit, as "cpu wall".
one() {
  rm -f "$work/out.mpg"
  local t
  t=$( { /usr/bin/time -f '%U %S %e' taskset -c "$cpus" "$1" "$work/list.edl" "$work/out.mpg" > /dev/null 2>"$work/err"; } 2>&1; tail -1 "$work/err")
  echo "$t" | awk '{ printf "%.3f %.3f\n", $1 + $2, $3 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

one "$ours" > /dev/null  # the index files and the page cache, for both
one "$peer" > /dev/null
oc=""; pc=""; ow=""; pw=""
for r in $(seq 1 "$runs"); do
  read -r c1 w1 < <(one "$ours")
  read -r c2 w2 < <(one "$peer")
  printf 'run %d  ours %.3f s CPU (%.3f s wall)   peer %.3f s CPU (%.3f s wall)\n' "$r" "$c1" "$w1" "$c2" "$w2"
  oc+="$c1"$'\n'; pc+="$c2"$'\n'; ow+="$w1"$'\n'; pw+="$w2"$'\n'
done
mo=$(printf '%s' "$oc" | median); mp=$(printf '%s' "$pc" | median)
printf 'median CPU: ours %.3f s, peer %.3f s, ours/peer %.3f\n' "$mo" "$mp" "$(echo "$mo / $mp" | bc -l)"
printf 'median wall: ours %.3f s, peer %.3f s\n' "$(printf '%s' "$ow" | median)" "$(printf '%s' "$pw" | median)"
