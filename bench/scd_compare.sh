#!/usr/bin/env bash
# Sets the cuts the program lists (`vantro SRC out.cut`) beside those of ffmpeg's scene
# detectors on the scene-change fixtures: scdet=threshold=10 (the frames it flags, with its
# score) and select's scene score (frames above 0.3), both read through metadata=print. For
# each file it logs one table row per frame that anyone names (the truth from the fixture's
# facts, ours, scdet's flag and score, the scene score), the highest scores, and precision and
# recall of ours and of ffmpeg's against the truth, a find counting when it lies within one
# frame of a true cut (one to one); files without facts (bench_sd.m2v) show the finds alone.
# Nothing is asserted: the figures are for the log.
#   usage: scd_compare.sh [FILE...]   (names in the fixture folder; default: the list below)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
fixtures="${VANTRO_FIXTURES:-$PWD/build/fixtures}"
tree="${VANTRO_BENCH_TREE:-build/rel}"
if [ -z "${VANTRO_BIN:-}" ]; then
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRO_BENCH=ON -DVANTRO_FIXTURES_DIR="$fixtures" >/dev/null
  cmake --build "$tree" -j3 --target vantro >/dev/null
fi
bin="${VANTRO_BIN:-$tree/app/vantro}"
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  files=(scd_cuts_b2.m2v scd_cuts_b2.mpg scd_cuts_b2.ts scd_cuts_b2sc.m2v scd_cuts_b3.m2v scd_cuts_b0sc.m2v
         scd_cuts_b0.m2v scd_cuts_m2e.m2v scd_black.m2v scd_trans.m2v scd_cam.m2v bench_sd.m2v)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for file in "${files[@]}"; do
  src="$fixtures/$file"
  [ -f "$src" ] || { echo "$file: missing (run the fixture recipes)"; continue; }
  # A copy in this run's folder: the index file the navigator may write stays here.
  cp "$src" "$work/$file"
  "$bin" "$work/$file" "$work/out.cut" >"$work/ours.log" 2>&1 || true
  awk '$2 == "CUT" { print $1 }' "$work/out.cut" 2>/dev/null >"$work/ours.txt" || : >"$work/ours.txt"
  ffmpeg -nostdin -v error -threads 1 -i "$src" -vf "scdet=threshold=10,metadata=print:file=-" -f null - \
    2>/dev/null >"$work/scdet.txt" || true
  ffmpeg -nostdin -v error -threads 1 -i "$src" -vf "select='gte(scene,0)',metadata=print:file=-" -f null - \
    2>/dev/null >"$work/scene.txt" || true
  facts="$src.facts"
  [ -f "$facts" ] || facts=/dev/null
  python3 - "$file" "$facts" "$work/ours.txt" "$work/scdet.txt" "$work/scene.txt" <<'PY'
import re, sys
name, facts, ours_path, scdet_path, scene_path = sys.argv[1:6]
truth = None
for line in open(facts):
    parts = line.split()
    if parts and parts[0] == "cuts":
        truth = [int(x) for x in parts[1:]]
ours = [int(x) for x in open(ours_path).read().split()]

def frames(path, key):
    values, flagged, frame = {}, set(), None
    for line in open(path):
        m = re.match(r"frame:(\d+)", line)
        if m:
            frame = int(m.group(1))
        elif frame is not None and line.startswith(key + "="):
            values[frame] = float(line.split("=", 1)[1])
        elif frame is not None and line.startswith("lavfi.scd.time="):
            flagged.add(frame)
    return values, flagged

scd_score, scd_flag = frames(scdet_path, "lavfi.scd.score")
scene, _ = frames(scene_path, "lavfi.scene_score")
scene_hi = {f for f, v in scene.items() if v > 0.3}

def match(found, true):
    # One to one within one frame, nearest first.
    left, hits = sorted(true), 0
    for f in sorted(found):
        best = min(left, key=lambda t: abs(t - f), default=None)
        if best is not None and abs(best - f) <= 1:
            left.remove(best)
            hits += 1
    return hits

def figures(found):
    if truth is None:
        return "no truth"
    hits = match(found, truth)
    p = hits / len(found) if found else 1.0
    r = hits / len(truth) if truth else 1.0
    return "precision %.2f recall %.2f (%d found)" % (p, r, len(found))

print("== %s" % name)
print("%6s %6s %6s %6s %9s %9s" % ("frame", "truth", "ours", "scdet", "scd.score", "scene"))
rows = set(ours) | scd_flag | scene_hi | set(truth or [])
for f in sorted(rows):
    print("%6d %6s %6s %6s %9s %9s" % (
        f, "x" if truth and f in truth else "", "CUT" if f in ours else "", "flag" if f in scd_flag else "",
        "%.3f" % scd_score[f] if f in scd_score else "-", "%.3f" % scene[f] if f in scene else "-"))
def peak(values):
    if not values:
        return "-"
    f = max(values, key=lambda k: values[k])
    return "%.3f at %d" % (values[f], f)
print("highest scdet score %s, scene score %s" % (peak(scd_score), peak(scene)))
print("ours:  %s" % figures(ours))
print("scdet: %s" % figures(sorted(scd_flag)))
print("scene>0.3: %s" % figures(sorted(scene_hi)))
PY
  if [ -s "$work/ours.log" ]; then sed 's/^/  vantro: /' "$work/ours.log"; fi
  rm -f "$work/$file" "$work"/*.idx "$work/out.cut"
done
