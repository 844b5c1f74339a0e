#include "decode/mpeg/systems/TSRdBS.h"

#include "decode/mpeg/systems/PSI.h"

QKZ_TSRdBS::QKZ_TSRdBS(QKZ_BufferFiller* filler, int pid, int streamId, QKZ_SystemsFormat format)
    : QKZ_PktRdBS(filler, nullptr) {
    if (!filler) return;
    tsRd_ = std::make_unique<QKZ_TSRd>(*this, *filler, pid, streamId, format);
    setRd(tsRd_.get());
}

QKZ_TSRdBS::~QKZ_TSRdBS() {
    setRd(nullptr);
}

int QKZ_TSRdBS::fillBuffer() {
    if (!tsRd_ || !filler_) {
        cur = end = begin;
        eof = true;
        return 0;
    }
    filler_->seek(endPos);
    return tsRd_->fillRawBuffer();
}

// The section readers over a PID's payload: the pointer_field counts when the packet that
// the first byte came from starts a payload unit.
int QKZ_PAT::readHeader(QKZ_TSRdBS& bs) {
    return readHeader(bs, bs.pid(), [&bs] { return bs.payloadUnitStart(); });
}

int QKZ_PMT::readHeader(QKZ_TSRdBS& bs) {
    return readHeader(bs, bs.pid(), [&bs] { return bs.payloadUnitStart(); });
}
