// The audio bit stream for a stream id, of whichever kind opens.
#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "kernel/ErrorStack.h"
#include <memory>

namespace {

// Keeps a new bit stream when it opened without a record; otherwise deletes it and forgets
// its records.
std::unique_ptr<QKZ_AudRdBS> keepIfClean(std::unique_ptr<QKZ_AudRdBS> bs, QKZ_ErrorMark& mark) {
    if (!mark.failed()) return bs;
    mark.discard();
    return nullptr;
}

}  // namespace

QKZ_AudRdBS* QKZ_AudRdBS::createAudRdBS(const std::string& name, int streamId) {
    QKZ_ErrorMark mark;
    if ((streamId >= 0xC0 && streamId <= 0xDF) || streamId == QKZ_STREAM_AUDIO) {
        if (auto bs = keepIfClean(std::make_unique<QKZ_MpaRdBS>(name, streamId), mark)) return bs.release();
    }
    if ((streamId >= 0x80 && streamId <= 0x87) || streamId == QKZ_AC3RdBS::kFirstSubstream ||
        streamId == QKZ_STREAM_AUDIO) {
        if (auto bs = keepIfClean(std::make_unique<QKZ_AC3RdBS>(name, streamId), mark)) return bs.release();
    }
    QKZ_PUSH_ERROR("Cannot create an AudRdBS from `" + name + "'.", "AudRdBS", "createAudRdBS");
    return nullptr;
}
