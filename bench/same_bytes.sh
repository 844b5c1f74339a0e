#!/usr/bin/env bash
# Do two builds of the program write the same bytes? Runs one set of edits with each and
# compares every output and exit code. The edits: every video fixture cut /in:7 /out:30 frame
# accurately and in GOP mode into a program and a transport stream; every sound fixture cut into
# its own kind; and lists over each video fixture (a join, a dissolve, a wipe, a fade in and out)
# into program, transport, MPEG-1 system, VCD and video-only outputs. A run that fails in both builds
# counts as the same when the exit codes agree.
#   bench/same_bytes.sh PROGRAM_A PROGRAM_B [FIXTURES] [JOBS]
# FIXTURES defaults to build/fixtures, JOBS to the core count. KEEP names a folder to keep the
# outputs in; ONLY (a shell pattern, "*.ts" say) chooses the fixtures. Prints the counts and the runs that differ; exits 1 when any differs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
a=$(realpath "$1")
b=$(realpath "$2")
fixtures=$(realpath "${3:-build/fixtures}")
jobs=${4:-$(nproc)}
work=$(mktemp -d /dev/shm/vantro-same-XXXXXX)
trap '[ -n "${KEEP:-}" ] && mkdir -p "$KEEP" && cp -r "$work"/. "$KEEP"/; rm -rf "$work"' EXIT

# One line a run: NAME|ARGS... (the last argument is the output's name).
jobs_file=$work/jobs.txt
: > "$jobs_file"
for f in "$fixtures"/${ONLY:-*}; do
  base=$(basename "$f")
  case "$base" in
    *.mpg|*.ts|*.vob|*.m2v|*.m1v|*.dat|*.es)
      for mode in frameaccurate fast; do
        echo "cut_${base}_${mode}_P|/mode:${mode}|/in:7|/out:30|$f|out.mpg" >> "$jobs_file"
        echo "cut_${base}_${mode}_T|/mode:${mode}|/format:T|/in:7|/out:30|$f|out.ts" >> "$jobs_file"
      done
      q="\"$f\""
      # Short on purpose: some fixtures hold fifty pictures. The video-only output takes the
      # video-only form of each list, so that files without sound are edited too.
      for m in VA V; do
        printf '# TYPE=EDL\n# VERSION=3.0.0\n%s %s C 2 12\n%s %s C 20 32\n' "$q" $m "$q" $m > "$work/join_${m}_$base.edl"
        printf '# TYPE=EDL\n# VERSION=3.0.0\n%s %s C 2 14\n%s %s D 6 18 30\n' "$q" $m "$q" $m > "$work/dissolve_${m}_$base.edl"
        printf '# TYPE=EDL\n# VERSION=3.0.0\n%s %s C 0 10\n%s %s W1 6 14 26\n' "$q" $m "$q" $m > "$work/wipe_${m}_$base.edl"
        printf '# TYPE=EDL\n# VERSION=3.0.0\n%s %s FI 0 12\n%s %s FO 16 28\n' "$q" $m "$q" $m > "$work/fade_${m}_$base.edl"
      done
      for list in join dissolve wipe fade; do
        for fmt in P T S V; do
          echo "${list}_${base}_${fmt}|/format:${fmt}|$work/${list}_VA_$base.edl|out.mpg" >> "$jobs_file"
        done
        echo "${list}_${base}_O|/format:O|$work/${list}_V_$base.edl|out.mpg" >> "$jobs_file"
      done
      ;;
    *.mp2|*.mp1|*.ac3|*.mp3)
      ext=${base##*.}
      echo "cut_${base}|/in:7|/out:30|$f|out.$ext" >> "$jobs_file"
      ;;
  esac
done

# run PROGRAM SIDE LINE: one edit in a folder of its own; records the exit code beside the output.
run() {
  local prog=$1 side=$2 line=$3
  local name=${line%%|*}
  IFS='|' read -r -a args <<< "${line#*|}"
  local dir=$work/$side/$name
  mkdir -p "$dir"
  local last=$(( ${#args[@]} - 1 ))
  args[$last]=$dir/${args[$last]}
  (cd "$dir" && timeout 300 "$prog" "${args[@]}" > /dev/null 2> stderr.txt; echo $? > rc)
}
export -f run
export work
for side in a b; do
  prog=$a
  [ "$side" = b ] && prog=$b
  xargs -d '\n' -P "$jobs" -I{} bash -c 'run "$0" "$1" "$2"' "$prog" "$side" {} < "$jobs_file"
done

same=0 differ=0 written=0
while IFS= read -r line; do
  name=${line%%|*}
  da=$work/a/$name db=$work/b/$name
  ok=1
  [ "$(cat "$da/rc")" = "$(cat "$db/rc")" ] || ok=0
  for out in "$da"/out.*; do
    [ -e "$out" ] || continue
    written=$((written + 1))
    cmp -s "$out" "$db/$(basename "$out")" || ok=0
  done
  for out in "$db"/out.*; do
    [ -e "$out" ] && [ ! -e "$da/$(basename "$out")" ] && ok=0
  done
  if [ $ok = 1 ]; then
    same=$((same + 1))
  else
    differ=$((differ + 1))
    echo "differs: $name (exit $(cat "$da/rc") / $(cat "$db/rc"))"
  fi
done < "$jobs_file"
echo "runs: $((same + differ)), outputs written: $written, same: $same, different: $differ"
[ $differ = 0 ]
