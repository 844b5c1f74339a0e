#!/usr/bin/env bash
# The systems-format check must catch what it exists to catch: a planted tree that compares,
# sets and switches over format codes by number (in the editor, the front end and a
# multiplexer, where a bare `format` counts) fails with every place named; the same tree with
# the named codes, and with numbers that are no systems format (a chroma format, a number in a
# comment or a string), passes.
set -euo pipefail
check="$(dirname "${BASH_SOURCE[0]}")/check-format-codes.py"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/library/edit/editor" "$tree/library/edit/mux" "$tree/library/edit/encoder" "$tree/app"
cat > "$tree/library/edit/editor/EditorLog.cpp" <<'CPP'
void log(int outputFormat) {
    if (outputFormat == QKZ_SF_VCD) print("VCD, not format 6");  // outputFormat == 6 in a comment
}
CPP
cat > "$tree/library/edit/mux/Factory.cpp" <<'CPP'
Packetizer* make(int format) {
    switch (format) {
        case QKZ_SF_MPEG1: return ps(format);
        default: break;
    }
    return nullptr;
}
CPP
cat > "$tree/library/edit/encoder/Encoder.cpp" <<'CPP'
int rows(int chromaFormat, int format) { return chromaFormat == 3 || format == 2 ? 16 : 8; }
CPP
cat > "$tree/app/Options.cpp" <<'CPP'
void take(Settings& settings) { settings.outputFormat = QKZ_SF_TS204; }
CPP
python3 "$check" "$tree" || { echo "a clean tree was refused"; exit 1; }

printf 'bool vcd(int outputFormat) { return outputFormat == 6; }\n' >> "$tree/library/edit/editor/EditorLog.cpp"
printf 'bool ts(int fmt) { return 7 != fmt; }\n' >> "$tree/library/edit/mux/Factory.cpp"
printf 'Packetizer* vob(int format) {\n    switch (format) {\n        case 8: return ps(format);\n    }\n    return nullptr;\n}\n' \
  >> "$tree/library/edit/mux/Factory.cpp"
printf 'void dvd(Settings& settings) { settings.outputFormat = 8; editor.setOutputFormat(4); }\n' >> "$tree/app/Options.cpp"
set +e
out=$(python3 "$check" "$tree")
rc=$?
set -e
echo "$out"
[ "$rc" -ne 0 ] || { echo "planted format numbers were not caught"; exit 1; }
grep -q 'library/edit/editor/EditorLog.cpp:4: ' <<<"$out" || exit 1
grep -q 'library/edit/mux/Factory.cpp:8: ' <<<"$out" || exit 1
grep -q 'library/edit/mux/Factory.cpp:11: ' <<<"$out" || exit 1
grep -q 'app/Options.cpp:2: ' <<<"$out" || exit 1
grep -q 'Encoder.cpp' <<<"$out" && { echo "a chroma format or a video format was refused"; exit 1; }
grep -q 'EditorLog.cpp:2: ' <<<"$out" && { echo "a number in a comment or a string was refused"; exit 1; }
echo "planted format numbers caught"
