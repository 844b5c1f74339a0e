// Elementary-stream reader: makes the packet-reader interface work on a bare video or audio
// elementary stream by cutting it into pseudo packets, consecutive chunks of at most 8192
// bytes read straight into the bit stream's buffer, without time stamps.
#pragma once

#include "decode/mpeg/systems/PktRd.h"

class QKZ_RawRd : public QKZ_PktRd {
public:
    static constexpr int kMaxChunk = 8192;

    // A stream id of -1 becomes -224 (video) for format 2 and -192 (audio) for format 1.
    QKZ_RawRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, QKZ_SystemsFormat format, int streamId);
    ~QKZ_RawRd() override;

    bool isProgramStream() override { return false; }
    bool isTransportStream() override { return false; }
    bool hasPTS() override { return false; }
    int headerLength() override { return 0; }

    // The next chunk from wherever the filler stands: {chunk start, index} names its bytes.
    int fillPESBuffer() override;

    int chunkSize() const { return chunkSize_; }

private:
    int chunkSize_;
};
