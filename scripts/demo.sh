#!/usr/bin/env bash
# A first run of vantro: makes two 20-second PAL sources with ffmpeg, then cuts one frame
# accurately, joins cuts of both and dissolves from one into the other, each as a program stream
# and as a transport stream, and
# checks every output with ffmpeg and ffprobe.
#
#   scripts/demo.sh [OUTDIR]              installs what is missing, builds a Release tree
#                                         (build/rel) and runs the demo in OUTDIR (build/demo)
#   scripts/demo.sh --no-build BIN OUTDIR runs the demo with the program BIN
#
# Prints one line per output and how to play it; exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

fail() { echo "demo: $*" >&2; exit 1; }

if [ "${1:-}" = "--no-build" ]; then
  [ $# -eq 3 ] || fail "usage: demo.sh --no-build BIN OUTDIR"
  bin=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  outdir=$3
else
  outdir=${1:-$root/build/demo}
  source "$here/packages.sh"
  install_missing_packages
  cmake -S "$root" -B "$root/build/rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build/rel" -j"$(nproc)" --target vantro
  bin=$root/build/rel/app/vantro
fi
[ -x "$bin" ] || fail "no program at $bin"
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
cd "$outdir"
rm -f cut.mpg cut.ts join.mpg join.ts join.edl dissolve.mpg dissolve.ts dissolve.edl

# Two test patterns with tone, MPEG-2 video with a GOP time code of 10:00:00:00 and MPEG audio,
# in a DVD program stream.
source_stream() {
  local name=$1 pattern=$2 tone=$3
  [ -s "$name" ] && return 0
  ffmpeg -nostdin -v error -y -f lavfi -i "$pattern=size=720x576:rate=25" \
    -f lavfi -i "sine=frequency=$tone:sample_rate=48000" -t 20 -c:v mpeg2video -b:v 6M -g 12 -bf 2 \
    -aspect 4:3 -gop_timecode 10:00:00:00 -c:a mp2 -b:a 192k -f vob "$name.tmp"
  mv "$name.tmp" "$name"
}
source_stream a.mpg testsrc2 440
source_stream b.mpg smptebars 880

# check OUT FORMAT FRAMES: decodes clean, has that container, one video and one audio stream,
# and the planned number of pictures.
check() {
  local out=$1 format=$2 frames=$3
  [ -s "$out" ] || fail "$out was not written"
  local errors
  errors=$(ffmpeg -nostdin -v error -err_detect explode -i "$out" -f null - 2>&1) || fail "ffmpeg cannot decode $out"
  [ -z "$errors" ] || fail "ffmpeg reports errors in $out: $errors"
  local got
  got=$(ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 "$out")
  [ "$got" = "$format" ] || fail "$out is $got, not $format"
  # (a transport stream lists its streams once more under its program)
  got=$(ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 "$out" | grep -E '^[0-9]+,' |
    cut -d, -f1,2 | sort -u | cut -d, -f2 | sort | tr '\n' ' ')
  [ "$got" = "audio video " ] || fail "$out holds streams: $got"
  got=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of default=nw=1:nk=1 "$out" | awk 'NR == 1')
  [ "$got" = "$frames" ] || fail "$out has $got pictures, not $frames"
  printf '%-12s %-7s %4s pictures   play: ffplay %s\n' "$out" "$format" "$frames" "$outdir/$out"
}

# A frame-accurate cut, IN and OUT inside GOPs (12 pictures each): pictures 80 to 229.
"$bin" /in:80 /out:230 a.mpg cut.mpg
"$bin" /format:T /in:80 /out:230 a.mpg cut.ts
check cut.mpg mpeg 150
check cut.ts mpegts 150

# A join of two cuts, one of each source, from a list file.
printf '%s\n' "# TYPE=EDL" "# VERSION=3.0.0" \
  "$outdir/a.mpg VA C 10:00:02:03 10:00:06:07" \
  "$outdir/b.mpg VA C 10:00:10:11 10:00:14:19" > join.edl
"$bin" join.edl join.mpg
"$bin" /format:T join.edl join.ts
check join.mpg mpeg 212
check join.ts mpegts 212

# A 25-frame dissolve from a 4-second cut of one source into a 4-second cut of the other: the
# 25 mixed pictures are coded, the rest copied (100 + 100 pictures, the dissolve inside them).
printf '%s\n' "# TYPE=EDL" "# VERSION=3.0.0" \
  "$outdir/a.mpg VA C 10:00:02:00 10:00:06:00" \
  "$outdir/a.mpg VA C 10:00:06:00 10:00:06:00" \
  "$outdir/b.mpg VA D 25 10:00:10:00 10:00:14:00" > dissolve.edl
"$bin" dissolve.edl dissolve.mpg
"$bin" /format:T dissolve.edl dissolve.ts
check dissolve.mpg mpeg 200
check dissolve.ts mpegts 200

echo "demo: every output decodes cleanly (in $outdir)"
