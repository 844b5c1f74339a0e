#!/usr/bin/env bash
# The layering check must still catch what it exists to catch: a planted tree whose kernel
# includes the decode library, and whose edit decision lists include the editor, fails with
# both places named; the same tree without them passes.
set -euo pipefail
check="$(dirname "${BASH_SOURCE[0]}")/check-layers.py"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/library/kernel" "$tree/library/decode/mpeg/video" "$tree/library/edit/edl" \
         "$tree/library/edit/editor" "$tree/app"
echo '#pragma once' > "$tree/library/decode/mpeg/video/Picture.h"
echo '#pragma once' > "$tree/library/edit/editor/Editor.h"
printf '#include "kernel/Log.h"\n' > "$tree/library/kernel/Log.h"
printf '#include "kernel/Log.h"\n#include "decode/mpeg/video/Picture.h"\n' > "$tree/library/edit/edl/EDL.cpp"
printf '#include "edit/editor/Editor.h"\n#include "kernel/Log.h"\n' > "$tree/app/main.cpp"
python3 "$check" "$tree" || { echo "a clean tree was refused"; exit 1; }

printf '#include "decode/mpeg/video/Picture.h"\n' >> "$tree/library/kernel/Log.h"
printf '#include "edit/editor/Editor.h"\n' >> "$tree/library/edit/edl/EDL.cpp"
set +e
out=$(python3 "$check" "$tree")
rc=$?
set -e
echo "$out"
[ "$rc" -ne 0 ] || { echo "planted includes were not caught"; exit 1; }
grep -q 'library/kernel/Log.h:2: #include "decode/mpeg/video/Picture.h"' <<<"$out" || exit 1
grep -q 'library/edit/edl/EDL.cpp:3: #include "edit/editor/Editor.h"' <<<"$out" || exit 1
echo "planted includes caught"
