/*
 * Presents data without packet structure as successive windows of the shared buffer, one chunk per
 * fill. Each fill overwrites the previous chunk.
 */
#include "decode/mpeg/RawRd.h"

#include <algorithm>

namespace {

// An explicit id wins; the wildcard becomes the video or audio id for elementary formats and
// otherwise stays.
int streamIdFor(QKZ_SystemsFormat format, int streamId) {
    if (streamId != QKZ_STREAM_ANY) return streamId;
    if (format == QKZ_SF_VIDEO_ES) return QKZ_STREAM_VIDEO;
    if (format == QKZ_SF_AUDIO_ES) return QKZ_STREAM_AUDIO;
    return streamId;
}

}  // namespace

QKZ_RawRd::QKZ_RawRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, QKZ_SystemsFormat format, int streamId)
    : QKZ_PktRd(buf, filler, format, streamIdFor(format, streamId)) {
    chunkSize_ = int(std::min<int64_t>(kMaxChunk, bufferCapacity()));
}

QKZ_RawRd::~QKZ_RawRd() = default;

int QKZ_RawRd::fillPESBuffer() {
    uint8_t* base = bufferStart();
    int n = chunkSize_ > 0 ? filler_.read(base, chunkSize_) : 0;
    const bool failed = n < 0;
    if (failed) n = 0;
    // The filler already stands past the chunk: at 5000 after reading 2000 bytes, the window
    // starts at 3000.
    buf_.beginPos = filler_.tell() - n;
    buf_.begin = buf_.cur = base;
    buf_.end = base + n;
    buf_.endPos = buf_.beginPos + n;
    // A read that fails outright ends the data too: nothing more can come from the filler.
    buf_.eof = n == 0 && (failed || filler_.eof());
    return n;
}
