// The audio bit stream for a stream id, of whichever kind opens.
#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "kernel/ErrorStack.h"

namespace {

// Keeps a new bit stream when it opened without a record; otherwise deletes it and forgets
// its records.
QKZ_AudRdBS* keepIfClean(QKZ_AudRdBS* bs, QKZ_ErrorMark& mark) {
    if (!mark.failed()) return bs;
    mark.discard();
    delete bs;
    return nullptr;
}

}  // namespace

QKZ_AudRdBS* QKZ_AudRdBS::createAudRdBS(const std::string& name, int streamId) {
    QKZ_ErrorMark mark;
    if ((streamId >= 0xC0 && streamId <= 0xDF) || streamId == QKZ_STREAM_AUDIO) {
        if (QKZ_AudRdBS* bs = keepIfClean(new QKZ_MpaRdBS(name, streamId), mark)) return bs;
    }
    if ((streamId >= 0x80 && streamId <= 0x87) || streamId == QKZ_AC3RdBS::kFirstSubstream ||
        streamId == QKZ_STREAM_AUDIO) {
        if (QKZ_AudRdBS* bs = keepIfClean(new QKZ_AC3RdBS(name, streamId), mark)) return bs;
    }
    QKZ_PUSH_ERROR("Cannot create an AudRdBS from `" + name + "'.", "AudRdBS", "createAudRdBS");
    return nullptr;
}
