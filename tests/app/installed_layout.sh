#!/usr/bin/env bash
# An installed program finds its streaming profiles and the RealMedia runtime beside itself:
# the build tree is installed into a scratch prefix, the prefix is moved (so that no path fixed
# at build time can serve), and the moved program makes a Windows Media output from a profile
# file of its prx folder (W17) and a RealMedia output through the runtime modules (R7), without
# VANTRO_HOME. Arguments: the build tree, a scratch folder, the fixtures folder.
set -euo pipefail
build=$1
work=$2
fixtures=$3
source_file="$fixtures/dvd.vob"
[ -f "$source_file" ] || { echo "missing fixture $source_file"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
mv "$work/prefix" "$work/moved"
program="$work/moved/bin/vantro"
[ -x "$program" ] || { echo "the install holds no program"; exit 1; }
cd "$work"
status=0
for format in W17 R7; do
  case $format in W*) out=out_$format.wmv ;; *) out=out_$format.rm ;; esac
  if ! env -u VANTRO_HOME "$program" "/format:$format" "$source_file" "$out" > "$format.out" 2> "$format.err"; then
    echo "/format:$format from the moved install failed:"; cat "$format.err"; status=1; continue
  fi
  streams=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$out" | sort | tr '\n' ' ')
  if [ "$streams" != "audio video " ]; then
    echo "/format:$format wrote $out with streams: '$streams'"; status=1
  fi
done
exit $status
