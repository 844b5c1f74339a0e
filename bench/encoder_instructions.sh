#!/usr/bin/env bash
# Instructions (callgrind) and CPU seconds of the video encoder beside libavcodec's mpeg2video
# encoder driven by a bare program (no ffmpeg command around it), in the same run, on the SD
# clips of bench/encoder_equal_bits.sh: 720x576, 25 Hz, N = 12, M = 3, one thread, the same rate,
# each reading its clip a frame at a time from /dev/shm and writing its stream to a file.
#   bench/encoder_instructions.sh [BUILD_DIR] [RATE]
# BUILD_DIR defaults to build/release (configured with -DVANTRO_BENCH=ON), RATE to 6000000;
# FRAMES the clips' length (50), CLIPS the clips (testsrc2 mandelbrot sierpinski), ROUNDS the
# CPU rounds (best of 5). Prints, per clip: millions of instructions of each program, and CPU
# seconds, best of the rounds, the two programs taking turns.
#
# libavcodec's libraries on Debian load a SIMD helper library whose start-up timer calibration
# executes an instruction valgrind does not know; the peer runs under callgrind with that one
# function replaced by a stub preloaded beside it (it only calibrates a timer nobody reads here).
# The peer's own functions carry no names in the distribution's stripped library: the per-block
# split of its instructions is by addresses, read by hand (callgrind_annotate --tree=both).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}
rate=${2:-6000000}
frames=${FRAMES:-50}
clips=${CLIPS:-"testsrc2 mandelbrot sierpinski"}
rounds=${ROUNDS:-5}
enc=${ENCODE_RAW:-$build/bench/encode_raw}
[ -x "$enc" ] || cmake --build "$build" --target encode_raw >/dev/null
work=$(mktemp -d /dev/shm/vantro-encins-XXXXXX)
trap 'rm -rf "$work"' EXIT
W=720 H=576

cat > "$work/peer.c" <<'EOF'
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <stdio.h>
#include <stdlib.h>
/* peer RAW FRAMES RATE OUT: W x H 4:2:0 frames through mpeg2video, GOPs of 12, two B pictures. */
int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const int w = W, h = H, n = atoi(argv[2]);
    const long rate = atol(argv[3]);
    const AVCodec* codec = avcodec_find_encoder_by_name("mpeg2video");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = w;
    c->height = h;
    c->time_base = (AVRational){1, 25};
    c->framerate = (AVRational){25, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = 12;
    c->max_b_frames = 2;
    c->thread_count = 1;
    c->bit_rate = rate;
    c->rc_min_rate = rate;
    c->rc_max_rate = rate;
    c->rc_buffer_size = 1835008;
    av_opt_set_int(c->priv_data, "sc_threshold", 1000000000, 0);
    FILE* in = fopen(argv[1], "rb");
    FILE* out = fopen(argv[4], "wb");
    if (!in || !out || avcodec_open2(c, codec, NULL) < 0) return 1;
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f, 0) < 0) return 1;
    AVPacket* p = av_packet_alloc();
    for (int i = 0; i <= n; ++i) {
        if (i < n) {
            if (av_frame_make_writable(f) < 0) return 1;
            for (int y = 0; y < h; ++y)
                if (fread(f->data[0] + y * f->linesize[0], 1, w, in) != (size_t)w) return 1;
            for (int k = 1; k < 3; ++k)
                for (int y = 0; y < h / 2; ++y)
                    if (fread(f->data[k] + y * f->linesize[k], 1, w / 2, in) != (size_t)(w / 2)) return 1;
            f->pts = i;
        }
        if (avcodec_send_frame(c, i < n ? f : NULL) < 0) return 1;
        while (avcodec_receive_packet(c, p) == 0) {
            fwrite(p->data, 1, p->size, out);
            av_packet_unref(p);
        }
    }
    return fclose(out) == 0 ? 0 : 1;
}
EOF
cc -O2 -DW=$W -DH=$H "$work/peer.c" -o "$work/peer" -lavcodec -lavutil
echo 'namespace hwy { namespace platform { double TimerResolution() { return 1.0; } } }' > "$work/stub.cpp"
c++ -O2 -shared -fPIC "$work/stub.cpp" -o "$work/stub.so"

# instructions OUT COMMAND...: millions of instructions callgrind counts for the command.
instructions() {
  local out=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$out.log"
  awk '/^summary:/ {printf "%.1f\n", $2 / 1e6}' "$out"
}
cpu() {
  /usr/bin/time -f "%U %S" -o "$work/t" "$@" >/dev/null 2>&1
  awk '{print $1 + $2}' "$work/t"
}

echo "rate $rate bit/s, $frames frames, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for src in $clips; do
  raw=$work/$src.yuv
  ffmpeg -nostdin -v error -f lavfi -i "$src=size=${W}x${H}:rate=25" -frames:v "$frames" -pix_fmt yuv420p -f rawvideo "$raw"
  oi=$(instructions "$work/ours.cg" "$enc" "$raw" $W $H "$frames" "$rate" "$work/ours.m2v" progressive)
  pi=$(LD_PRELOAD="$work/stub.so" instructions "$work/peer.cg" "$work/peer" "$raw" "$frames" "$rate" "$work/peer.m2v")
  ob=$(stat -c %s "$work/ours.m2v") pb=$(stat -c %s "$work/peer.m2v")
  oc=9999 pc=9999
  for _ in $(seq "$rounds"); do
    t=$(cpu "$enc" "$raw" $W $H "$frames" "$rate" "$work/ours.m2v" progressive)
    oc=$(echo "if ($t < $oc) $t else $oc" | bc -l)
    t=$(cpu "$work/peer" "$raw" "$frames" "$rate" "$work/peer.m2v")
    pc=$(echo "if ($t < $pc) $t else $pc" | bc -l)
  done
  printf '%-11s ours %8.1f M instr %6.3f s %8d B | libavcodec %8.1f M instr %6.3f s %8d B | instr %4.2fx, CPU %4.2fx\n' \
    "$src" "$oi" "$oc" "$ob" "$pi" "$pc" "$pb" "$(echo "$oi / $pi" | bc -l)" "$(echo "$oc / $pc" | bc -l)"
done
