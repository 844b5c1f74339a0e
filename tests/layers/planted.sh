#!/usr/bin/env bash
# The layering check must still catch what it exists to catch: a planted tree whose kernel
# includes the decode library, whose edit decision lists include the editor, and whose front end
# and editor include FFmpeg headers outside app/streaming, fails with every place named; the
# same tree without them passes (app/streaming may include the FFmpeg headers).
set -euo pipefail
check="$(dirname "${BASH_SOURCE[0]}")/check-layers.py"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/library/kernel" "$tree/library/decode/mpeg/video" "$tree/library/edit/edl" \
         "$tree/library/edit/editor" "$tree/app/streaming"
echo '#pragma once' > "$tree/library/decode/mpeg/video/Picture.h"
echo '#pragma once' > "$tree/library/edit/editor/Editor.h"
printf '#include "kernel/Log.h"\n' > "$tree/library/kernel/Log.h"
printf '#include "kernel/Log.h"\n#include "decode/mpeg/video/Picture.h"\n' > "$tree/library/edit/edl/EDL.cpp"
printf '#include "edit/editor/Editor.h"\n#include "kernel/Log.h"\n' > "$tree/app/main.cpp"
printf '#include <libavformat/avformat.h>\n#include <libswscale/swscale.h>\n#include "kernel/Log.h"\n' \
  > "$tree/app/streaming/StreamEncoder.cpp"
python3 "$check" "$tree" || { echo "a clean tree was refused"; exit 1; }

printf '#include "decode/mpeg/video/Picture.h"\n' >> "$tree/library/kernel/Log.h"
printf '#include "edit/editor/Editor.h"\n' >> "$tree/library/edit/edl/EDL.cpp"
printf '#include <libavcodec/avcodec.h>\n' >> "$tree/app/main.cpp"
printf '#include <libswresample/swresample.h>\n' >> "$tree/library/edit/editor/Editor.h"
set +e
out=$(python3 "$check" "$tree")
rc=$?
set -e
echo "$out"
[ "$rc" -ne 0 ] || { echo "planted includes were not caught"; exit 1; }
grep -q 'library/kernel/Log.h:2: #include "decode/mpeg/video/Picture.h"' <<<"$out" || exit 1
grep -q 'library/edit/edl/EDL.cpp:3: #include "edit/editor/Editor.h"' <<<"$out" || exit 1
grep -q 'app/main.cpp:3: #include <libavcodec/avcodec.h>' <<<"$out" || exit 1
grep -q 'library/edit/editor/Editor.h:2: #include <libswresample/swresample.h>' <<<"$out" || exit 1
grep -q 'app/streaming' <<<"$out" && { echo "app/streaming was refused"; exit 1; }
echo "planted includes caught"
