/*
 * Serves a bare elementary stream as pseudo packets: the constructor settles stream id and chunk
 * size once, and each fill hands that size to qkz_bits::fillChunk.
 */
#include "decode/mpeg/systems/RawRd.h"

#include "kernel/RawBS.h"

#include <algorithm>

namespace {

int streamIdFor(QKZ_SystemsFormat format, int streamId) {
    if (streamId != QKZ_STREAM_ANY) return streamId;
    if (format == QKZ_SF_VIDEO_ES) return QKZ_STREAM_VIDEO;
    if (format == QKZ_SF_AUDIO_ES) return QKZ_STREAM_AUDIO;
    return streamId;
}

}  // namespace

QKZ_RawRd::QKZ_RawRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, QKZ_SystemsFormat format, int streamId)
    : QKZ_PktRd(buf, filler, format, streamIdFor(format, streamId)) {
    // The minimum is taken in 64 bits so the cast cannot overflow: capacity 0x200000 gives 8192,
    // 4096 gives 4096.
    chunkSize_ = int(std::min<int64_t>(kMaxChunk, bufferCapacity()));
}

QKZ_RawRd::~QKZ_RawRd() = default;

int QKZ_RawRd::fillPESBuffer() { return qkz_bits::fillChunk(buf_, filler_, chunkSize_); }
