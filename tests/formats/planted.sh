#!/usr/bin/env bash
# The systems-format check must catch what it exists to catch: a planted tree that compares,
# sets and switches over format codes by number (in the editor, the front end and a
# multiplexer, where a bare `format` counts) fails with every place named; the same tree with
# the named codes, and with numbers that are no systems format (a chroma format, a number in a
# comment or a string), passes. A second tree keeps lists of formats by their names beside the
# table (a range over the codes, a set tested in one expression, a number chosen by a code, a
# switch outside the factories, a printed name of a row): each is caught, while one code tested
# alone, the factories' switch and a name inside a longer message pass.
set -euo pipefail
check="$(dirname "${BASH_SOURCE[0]}")/check-format-codes.py"
tree=$(mktemp -d)
named=""
trap 'rm -rf "$tree" $named' EXIT
mkdir -p "$tree/library/edit/editor" "$tree/library/edit/mux" "$tree/library/edit/encoder" "$tree/app"
cat > "$tree/library/edit/editor/EditorLog.cpp" <<'CPP'
void log(int outputFormat) {
    if (outputFormat == QKZ_SF_VCD) print("VCD, not format 6");  // outputFormat == 6 in a comment
}
CPP
cat > "$tree/library/edit/mux/PacketizerFactory.cpp" <<'CPP'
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
printf 'bool ts(int fmt) { return 7 != fmt; }\n' >> "$tree/library/edit/mux/PacketizerFactory.cpp"
printf 'Packetizer* vob(int format) {\n    switch (format) {\n        case 8: return ps(format);\n    }\n    return nullptr;\n}\n' \
  >> "$tree/library/edit/mux/PacketizerFactory.cpp"
printf 'void dvd(Settings& settings) { settings.outputFormat = 8; editor.setOutputFormat(4); }\n' >> "$tree/app/Options.cpp"
set +e
out=$(python3 "$check" "$tree")
rc=$?
set -e
echo "$out"
[ "$rc" -ne 0 ] || { echo "planted format numbers were not caught"; exit 1; }
grep -q 'library/edit/editor/EditorLog.cpp:4: ' <<<"$out" || exit 1
grep -q 'library/edit/mux/PacketizerFactory.cpp:8: ' <<<"$out" || exit 1
grep -q 'library/edit/mux/PacketizerFactory.cpp:11: ' <<<"$out" || exit 1
grep -q 'app/Options.cpp:2: ' <<<"$out" || exit 1
grep -q 'Encoder.cpp' <<<"$out" && { echo "a chroma format or a video format was refused"; exit 1; }
grep -q 'EditorLog.cpp:2: ' <<<"$out" && { echo "a number in a comment or a string was refused"; exit 1; }

named=$(mktemp -d)
mkdir -p "$named/library/decode/mpeg/systems" "$named/library/edit/mux" "$named/library/edit/editor" "$named/app"
cat > "$named/library/decode/mpeg/systems/SystemsFormat.cpp" <<'CPP'
constexpr QKZ_SystemsFormatTraits kTraits[] = {
    {QKZ_SF_NONE,     "UNKNOWN",          L::NONE},
    {QKZ_SF_VCD,      "VCD",              L::PROGRAM},
    {QKZ_SF_TS204,    "MPEG-2 Transport 204 Stream", L::TRANSPORT},
};
CPP
cat > "$named/library/edit/mux/PacketizerFactory.cpp" <<'CPP'
Packetizer* make(int format) {
    switch (format) {
        case QKZ_SF_VCD: return ps(format);
        default: return nullptr;
    }
}
CPP
cat > "$named/library/edit/editor/EditorRun.cpp" <<'CPP'
bool es(int outputFormat) { return outputFormat == QKZ_SF_VIDEO_ES; }
const char* name(int f) { return f == QKZ_SF_NONE ? "UNKNOWN" : "Can't generate VCD output"; }
CPP
python3 "$check" "$named" || { echo "a tree that asks the table was refused"; exit 1; }

cat >> "$named/library/edit/editor/EditorRun.cpp" <<'CPP'
bool known(int f) { return f >= QKZ_SF_AUDIO_ES && f <= QKZ_SF_VOB; }
bool mpeg1(int f) { return f == QKZ_SF_MPEG1 || f == QKZ_SF_VCD; }
int bytes(int f) { return f == QKZ_SF_TS204 ? 204 : 188; }
const char* label(int f) {
    switch (f) {
        case QKZ_SF_VCD: return "VCD";
    }
    return "";
}
CPP
printf 'bool ts(int f) { return QKZ_SF_TS188 < f; }\n' >> "$named/app/Edit.cpp"
printf 'const char* wide() { return "MPEG-2 Transport 204 Stream"; }\n' >> "$named/app/Edit.cpp"
set +e
out=$(python3 "$check" "$named")
rc=$?
set -e
echo "$out"
[ "$rc" -ne 0 ] || { echo "formats listed by name were not caught"; exit 1; }
for place in EditorRun.cpp:3: EditorRun.cpp:4: EditorRun.cpp:5: EditorRun.cpp:8: app/Edit.cpp:1: app/Edit.cpp:2:; do
    grep -q "$place " <<<"$out" || { echo "not caught: $place"; exit 1; }
done
for place in EditorRun.cpp:1: EditorRun.cpp:2: PacketizerFactory.cpp SystemsFormat.cpp; do
    grep -q "$place" <<<"$out" && { echo "refused: $place"; exit 1; }
done
echo "planted format numbers and lists by name caught"
