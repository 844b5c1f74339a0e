// Mending copied pictures: the rows that missing transport packets or bit errors damaged are
// written again, so that each picture the copy delivers decodes whole.
#include "edit/video/VideoSegmentSrc.h"

#include <cstring>

#include "decode/mpeg/systems/PktRd.h"
#include "edit/video/LostSliceMend.h"
#include "kernel/ErrorStack.h"

int64_t QKZ_VideoSegmentSrc::lostTransportPackets() const {
    const QKZ_PktRd* ts = transportReader();
    return ts ? ts->lostPackets() : 0;
}

bool QKZ_VideoSegmentSrc::madeHeaders() const {
    const QKZ_PktRd* ts = transportReader();
    return ts && ts->madePicture(picturePosition);
}

void QKZ_VideoSegmentSrc::noteLostPackets(QKZ_Picture& picture, bool headersMade) {
    const int concealed = mendUnitGaps(picture);
    if (headersMade) {
        warnDamage(concealed >= 0 ? "transport packets of the video are missing there with the GOP and picture headers "
                                    "of an I picture; its headers are made again from the pictures around it and the "
                                    "picture rows the loss took are filled grey"
                                  : "transport packets of the video are missing there with the GOP and picture headers "
                                    "of an I picture; its headers are made again from the pictures around it and the "
                                    "picture is copied as it arrived");
    } else if (lastDamagedUnit != unitCount - 1) {
        // One warning for each run of damaged pictures, at its first.
        warnDamage(concealed >= 0 ? "transport packets of the video are missing from here on; the picture rows they "
                                    "held are filled from the pictures around them (grey in intra pictures)"
                                  : "transport packets of the video are missing from here on; damaged pictures are "
                                    "copied as they arrived");
    }
    lastDamagedUnit = unitCount;
}

const QKZ_PktRd* QKZ_VideoSegmentSrc::transportReader() const {
    if (!videoBS || !videoBS->isTransportStream()) return nullptr;
    return videoBS->getRd();
}

int QKZ_VideoSegmentSrc::mendUnitGaps(QKZ_Picture& picture) {
    if (unitGaps.empty() || unitSize <= unitHeaderSize) return -1;
    std::vector<int> gaps;
    for (const int g : unitGaps)
        if (g >= unitHeaderSize) gaps.push_back(g - unitHeaderSize);
    std::vector<uint8_t> mended;
    const QKZ_LostSliceMend m =
        qkzMendLostSlices(picture, unitBuffer.get() + unitHeaderSize, unitSize - unitHeaderSize, gaps, mended);
    if (!m.mended || !replaceUnitData(mended)) return -1;
    return m.concealed;
}

bool QKZ_VideoSegmentSrc::replaceUnitData(const std::vector<uint8_t>& data) {
    const int64_t size = int64_t(unitHeaderSize) + int64_t(data.size());
    if (size > kMaxUnitCapacity) return false;
    if (size > unitCapacity) {
        resizeUnitBuffer(int32_t(size), true);
        makeUnitWriter();
    }
    std::memcpy(unitBuffer.get() + unitHeaderSize, data.data(), data.size());
    unitSize = int32_t(size);
    return true;
}

int QKZ_VideoSegmentSrc::mendUnreadRows(QKZ_Picture& picture) {
    if (!qkzSlicesDamaged(picture) || unitSize <= unitHeaderSize) return 0;
    const std::vector<int> rows = qkzUnreadRows(picture);
    std::vector<uint8_t> mended;
    const QKZ_LostSliceMend m =
        qkzMendBrokenRows(picture, unitBuffer.get() + unitHeaderSize, unitSize - unitHeaderSize, rows, mended);
    const bool done = m.mended && replaceUnitData(mended);
    // One warning for each run of damaged pictures, at its first.
    if (lastDamagedUnit != unitCount - 1 && lastDamagedUnit != unitCount) {
        warnDamage(done ? "picture data there does not read; the picture rows it held are filled from the pictures "
                          "around them (grey in intra pictures)"
                        : "picture data there does not read; the picture is copied as it stands");
    }
    lastDamagedUnit = unitCount;
    return done ? m.concealed : -1;
}

void QKZ_VideoSegmentSrc::checkCopiedSlices() {
    // Reading every copied picture would cost the copy many times its own time, so only the
    // pictures of a source already found damaged are read (a transport stream that lost packets
    // is mended where the gaps lie instead). The last picture of the data is judged by the copy
    // itself: cut off, it is left out.
    if (lastDamagedUnit < 0 || lostTransportPackets() != 0) return;
    if (unitIsFieldPicture() || unitSize <= unitHeaderSize || atEndOfData()) return;
    QKZ_ErrorMark mark;
    QKZ_ErrorMark warned(qkzWarnings());
    parseUnitSlices();
    if (mark.failed()) return;
    // The parse's own warning names no byte or time code: mendUnreadRows's does. (The records
    // are asked, not the warnings: a stack at its limit takes no more.)
    warned.discard();
    mendUnreadRows(*curPicture);
}
