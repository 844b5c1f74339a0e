#include "edit/klv/KLVSegSrc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "decode/mpeg/systems/KLVRdBS.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "decode/mpeg/systems/TSDirectory.h"
#include "decode/mpeg/systems/TSRdBS.h"
#include "decode/mpeg/video/VidInfo.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/TimeStamp.h"

namespace {

constexpr const char* kClass = "TSKLVSegSrc";
constexpr int64_t kPCRWrap = (int64_t(1) << 33) * 300;
// How far ahead of its decoding a multiplexer customarily sends a picture (ffmpeg's default
// delay, well inside the decoder model's one second).
constexpr double kFallbackLeadSeconds = 0.7;
// One 188-byte packet every 0.1 s: the slowest clock that can carry PCRs as often as they must come.
constexpr double kSlowestSecondsPerByte = 0.1 / 188.0;
// How far past a placed span's search byte the PCR of the piece after the splice is looked
// for: a few seconds of the fastest multiplex.
constexpr int64_t kPlacedPCRSearchBytes = int64_t(64) << 20;

}  // namespace

QKZ_TSKLVSegSrc::QKZ_TSKLVSegSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                 const QKZ_TCFrameRate* rate)
    : QKZ_KLVSegSrc(in, out, rate), fileName(name) {
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    {
        QKZ_VidRdBS video(fileName, QKZ_STREAM_VIDEO);
        QKZ_VidInfo info;
        if (!errors.failed() && video.getInfo(info, 0) >= 0 && info.frameRate > 0.0f && !errors.failed()) {
            if (!rate) frameRate = info.frameRate;
            startTimeCode = video.getGOP0TimeCode();
            firstPTS = video.getFirstPTS(0).ticks;
        } else {
            errors.discard();
            QKZ_PktRdBS audio(fileName, QKZ_STREAM_AUDIO);
            if (!errors.failed()) firstPTS = audio.getFirstPTS(0).ticks;
        }
    }
    errors.discard();
    warnings.discard();
    relativeTimeCodes = false;
    setSrcIn(in);
    setSrcOut(out);
    ownEndPTS = endPTS;
}

QKZ_TSKLVSegSrc::~QKZ_TSKLVSegSrc() = default;

int64_t QKZ_TSKLVSegSrc::inputPosition() { return klv ? klv->getOffset().basePos : 0; }

bool QKZ_TSKLVSegSrc::openPCRReader() {
    if (!pcrFiller) {
        QKZ_ErrorMark mark;
        pcrFiller = std::make_unique<QKZ_FileFiller>(fileName, QKZ_FileFiller::kMinWindowSize);
        if (pcrFiller->isOpen()) pcrFiller->setRandomAccess();
        mark.discard();
    }
    return pcrFiller->isOpen();
}

size_t QKZ_TSKLVSegSrc::readAt(int64_t offset, uint8_t* to, size_t n) {
    if (!openPCRReader() || pcrFiller->rawSeek(offset) != 0) return 0;
    size_t got = 0;
    while (got < n) {
        const int r = pcrFiller->read(to + got, int(std::min<size_t>(n - got, 1 << 20)));
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

bool QKZ_TSKLVSegSrc::findPCRFrom(int64_t offset, int64_t& packetOffset, int64_t& pcr) {
    const size_t ps = size_t(packetSize);
    const int64_t start = offset / int64_t(ps) * int64_t(ps);
    // The file is read a block at a time from `start`; `block` holds the bytes from file offset
    // `blockAt` on, and the search gives up at packets beyond kPCRSearchBytes.
    constexpr size_t kChunk = 65536;
    std::vector<uint8_t> block;
    int64_t blockAt = start;
    bool ended = false;
    // True when the block holds the byte at index i (reading on as needed).
    auto has = [&](size_t i) {
        while (i >= block.size() && !ended) {
            const size_t old = block.size();
            block.resize(old + kChunk);
            const size_t got = readAt(blockAt + int64_t(old), block.data() + old, kChunk);
            block.resize(old + got);
            ended = got < kChunk;
        }
        return i < block.size();
    };
    // A sync byte confirmed by the next two packets: a capture may start mid-packet.
    auto synced = [&](size_t p) {
        return has(p + 2 * ps) && block[p] == 0x47 && block[p + ps] == 0x47 && block[p + 2 * ps] == 0x47;
    };
    size_t at = 0;
    while (at < ps && !synced(at)) ++at;
    if (at >= ps) return false;
    for (size_t p = at; has(p + 187) && blockAt + int64_t(p) - start <= kPCRSearchBytes; p += ps) {
        if (p >= 2 * kChunk) {
            // Drop what was searched, keeping the block small.
            const size_t drop = p / ps * ps - ps;
            block.erase(block.begin(), block.begin() + long(drop));
            blockAt += int64_t(drop);
            p -= drop;
        }
        if (block[p] != 0x47) {
            // Lost sync: look for it again from the next byte.
            size_t q = p + 1;
            while (has(q + 2 * ps) && !synced(q)) ++q;
            if (!has(q + 2 * ps)) return false;
            p = q - ps;
            continue;
        }
        const int pid = int(block[p + 1] & 0x1F) << 8 | block[p + 2];
        if (pid != pcrPID || !(block[p + 3] & 0x20) || block[p + 4] == 0 || !(block[p + 5] & 0x10)) continue;
        const uint8_t* b = &block[p + 6];
        const int64_t base = int64_t(b[0]) << 25 | int64_t(b[1]) << 17 | int64_t(b[2]) << 9 | int64_t(b[3]) << 1 |
                             int64_t(b[4] >> 7);
        pcr = base * 300 + (int64_t(b[4] & 1) << 8 | b[5]);
        packetOffset = blockAt + int64_t(p);
        return true;
    }
    return false;
}

bool QKZ_TSKLVSegSrc::measureClock(int64_t fileSize) {
    if (fileSize <= 0 || pcrPID < 0 || pcrPID >= 0x1FFF) return false;
    int64_t offsets[5], pcrs[5];
    for (int i = 0; i < 5; ++i)
        if (!findPCRFrom(int64_t(double(fileSize) * (0.1 + 0.16 * i)), offsets[i], pcrs[i])) return false;
    // Seconds per byte of each neighbouring pair. A short file finds one PCR several times: no
    // pair of equal offsets counts. Nor does a pair whose clock runs backwards or slower than
    // one packet per 0.1 s, the most a PCR may lag the one before (a discontinuity or damage).
    double perByte[4];
    bool kept[4] = {};
    int pairs = 0;
    for (int i = 0; i + 1 < 5; ++i) {
        const int64_t bytes = offsets[i + 1] - offsets[i];
        int64_t ticks = pcrs[i + 1] - pcrs[i];
        if (ticks < 0) ticks += kPCRWrap;
        if (bytes <= 0 || ticks <= 0) continue;
        perByte[i] = double(ticks) / 27.0e6 / double(bytes);
        if (perByte[i] > kSlowestSecondsPerByte) continue;
        kept[i] = true;
        ++pairs;
    }
    if (pairs == 0) return false;
    // Pairs far from the others' median (a jump of the clock between two samples) are left out.
    std::vector<double> rates;
    for (int i = 0; i < 4; ++i)
        if (kept[i]) rates.push_back(perByte[i]);
    std::sort(rates.begin(), rates.end());
    const double median = rates.size() % 2 ? rates[rates.size() / 2]
                                           : 0.5 * (rates[rates.size() / 2 - 1] + rates[rates.size() / 2]);
    double sum = 0.0;
    int anchor = -1;
    pairs = 0;
    for (int i = 0; i < 4; ++i) {
        if (!kept[i] || perByte[i] > median * 1.5 || perByte[i] < median / 1.5) continue;
        if (anchor < 0) anchor = i;
        sum += perByte[i];
        ++pairs;
    }
    if (pairs == 0) return false;
    secondsPerByte = sum / pairs;
    byteZeroTicks =
        int64_t((double(pcrs[anchor]) / 27.0e6 - double(offsets[anchor]) * secondsPerByte) * 90000.0);
    return true;
}

bool QKZ_TSKLVSegSrc::fallbackClock() {
    QKZ_PUSH_WARNING("Can't find any PCR in the stream.", kClass, "warmUp");
    QKZ_ErrorMark errors;
    int rate = 0;
    int64_t firstDTS = 0, gopOffset = 0, pictureBytes = 0;
    {
        QKZ_VidRdBS video(fileName, QKZ_STREAM_VIDEO);
        if (!errors.failed()) {
            rate = video.getMuxRate();
            firstDTS = video.getFirstDTS(0).ticks;
            gopOffset = std::max<int64_t>(video.getGOP0Offset(), 0);
            int type = 0;
            const QKZ_Offset first = video.findNextPicture(type, gopOffset, kQkzNoPosition);
            if (!first.isNull()) {
                const QKZ_Offset next = video.findNextPicture(type, first.position() + 1, kQkzNoPosition);
                if (!next.isNull()) pictureBytes = next.position() - gopOffset;
            }
        }
    }
    errors.discard();
    if (rate <= 0) {
        QKZ_PUSH_ERROR("Can't find PCR and can't get video mux rate.", kClass, "warmUp");
        return false;
    }
    secondsPerByte = 8.0 / rate;
    // Without PCRs the clock of the file is unknown; what is known is that its first GOP
    // arrived some lead before its first picture was decoded. The lead is at least the time the
    // first picture takes to arrive and at most the decoder model's one second; inside that,
    // the customary multiplexer lead is taken.
    const double lead = std::clamp(kFallbackLeadSeconds, double(pictureBytes) * secondsPerByte, 1.0);
    byteZeroTicks = firstDTS - int64_t((lead + double(gopOffset) * secondsPerByte) * 90000.0);
    return true;
}

bool QKZ_TSKLVSegSrc::warmUp() {
    if (log.isValid()) log.clear();
    if (warmedUp) return true;
    item = std::make_unique<QKZ_KLVItem>();
    {
        QKZ_ErrorMark mark;
        klv = std::make_unique<QKZ_KLVRdBS>(fileName, QKZ_SF_NONE);
        if (mark.failed()) {
            mark.discard();
            klv.reset();
            const std::string message = "Cannot open file " + fileName + " as a KLV bitstream.";
            if (log.isValid()) log.write(message, 0);
            QKZ_PUSH_ERROR(message, kClass, "warmUp");
            return false;
        }
    }
    if (!klv->isTransportStream()) {
        klv.reset();
        QKZ_PUSH_ERROR("Only transport streams are supported in this version.", kClass, "warmUp");
        return false;
    }
    packetSize = qkz_sf::transportPacketSize(klv->format());
    pcrPID = 0x1FFF;
    {
        QKZ_ErrorMark mark;
        QKZ_ErrorMark warnings(qkzWarnings());
        QKZ_TSRdBS tables(fileName.empty() ? nullptr : klv->getFiller(), -1, -1, klv->format());
        QKZ_TSDirectory directory(tables, 0);
        const int program = directory.getFirstProgram();
        if (program >= 0) pcrPID = directory.getPCRPid(program);
        if (pcrPID < 0) pcrPID = 0x1FFF;
        mark.discard();
        warnings.discard();
    }
    int64_t size = 0;
    {
        // The clock samples read the file through a filler of their own (a pipe or an unknown
        // size takes the fallback).
        if (openPCRReader()) size = std::max<int64_t>(pcrFiller->fileSize(false), 0);
    }
    const bool measured = measureClock(size);
    pcrFiller.reset();
    if (!measured && !fallbackClock()) {
        klv.reset();
        return false;
    }
    resizeUnitBuffer(kUnitBytes, false);
    unitCapacity = kUnitBytes;
    // The items are read on through the whole span, beside the video's reader of the same file,
    // which reads in long blocks: in blocks as long, the one behind finds the other's last
    // blocks among the file's shared reads (a few of them are kept), so the file is read once.
    if (QKZ_BufferFiller* filler = klv->getFiller()) filler->hintLongReads();
    klv->rewind();
    unitPTS = 0;
    placedPieceStart = 0;
    pieceReached = false;
    wrappedBefore = -1;
    if (placement.placed()) applyPlacement();
    warmedUp = true;
    return true;
}

void QKZ_TSKLVSegSrc::applyPlacement() {
    // IN is the video's (a GOP-accurate cut moves it to its I picture); OUT stays this
    // source's own, moved onto the piece's clock as the video's pictures are, unless the
    // editor placed it (placeEnd).
    startPTS = placement.start;
    startLimit = placement.start - kPtsTolerance;
    endPTS = endPlaced ? placement.end : foldTimeStamp(ownEndPTS + placement.shift);
    endLimit = endPTS - kPtsTolerance;
    if (placement.searchFrom < 0) return;
    placedPieceStart = placement.searchFrom;
    // The PCRs from the search byte on; the first on the clock after the splice anchors the
    // byte clock. A PCR runs some way behind the stamps of the pictures sent with it: the first
    // one, which lies before the splice, measures by how much against the search byte's
    // pictures, and every PCR is moved onto the pictures' scale before the walk compares it.
    int64_t from = placement.searchFrom;
    int64_t before = -1;
    int64_t lead = 0;
    for (int k = 0; k < 4096; ++k) {
        int64_t at = 0, pcr = 0;
        if (!findPCRFrom(from, at, pcr) || at - placement.searchFrom > kPlacedPCRSearchBytes) break;
        if (k == 0) lead = timeStampDiff(QKZ_TimeStamp(placement.clockBefore), QKZ_TimeStamp(pcr / 300));
        if (placement.afterSplice(foldTimeStamp(pcr / 300 + lead), before)) {
            byteZeroTicks = pcr / 300 - int64_t(double(at) * secondsPerByte * 90000.0);
            placedPieceStart = at;
            break;
        }
        from = at + packetSize;
    }
    pcrFiller.reset();
    QKZ_ErrorMark mark;
    if (klv->seek(placement.searchFrom) != 0) klv->rewind();
    mark.discard();
}

bool QKZ_TSKLVSegSrc::fill() {
    if (!warmedUp) {
        if (!warmUp()) return false;
    } else {
        if (!unitWanted) return true;
        if (unitCount > 0 && timeStampDiff(QKZ_TimeStamp(unitPTS), QKZ_TimeStamp(endLimit)) >= 0) return false;
    }
    for (;;) {
        // Resynchronise on the next universal-label prefix.
        while (!isKLVKeyNext(*klv))
            if (klv->getByte() < 0) return false;
        const QKZ_Offset keyAt = klv->getOffset();
        QKZ_ErrorMark warnings(qkzWarnings());
        const int n = item->read(*klv);
        if (n <= 0) {
            const auto stack = qkzWarnings().threadStack();
            if (warnings.failed() && !stack.empty() && stack.back().message == "Damaged KLV item skipped.") {
                // Not an item after all: on from the byte after the prefix's first.
                warnings.discard();
                klv->seek2(keyAt);
                klv->getByte();
                continue;
            }
            return false;  // cut short by the end of the stream; the warning stays
        }
        const uint8_t* data = item->bytes();
        int size = n;
        int64_t stamp;
        if (isWrappedItem(*item)) {
            const int start = klvValueStart(item->bytes());
            if (item->getValueLength() < 25 || !isTimeStampItemAt(item->bytes() + start)) {
                QKZ_PUSH_ERROR("Missing timestamp in WrpKLV item.", kClass, "fill");
                return false;
            }
            stamp = int64_t(timeStampOfItemAt(item->bytes() + start) & ((uint64_t(1) << 33) - 1));
            data = item->bytes() + start + 25;
            size = n - start - 25;
            // A span after a splice: wrapped items of the piece before it carry the old clock.
            if (placement.placed() && !pieceReached) {
                if (!placement.afterSplice(stamp, wrappedBefore)) continue;
                pieceReached = true;
            }
        } else {
            // The packet holding the item's last byte: the one the cursor stands in, unless
            // the item ended exactly at a packet's end.
            int64_t at = klv->getOffset().basePos;
            if (!inPlacedPiece(at)) continue;
            stamp = byteZeroTicks + int64_t(double(at) * secondsPerByte * 90000.0);
            if (placement.placed()) stamp = foldTimeStamp(stamp);
        }
        unitPTS = stamp;
        if (timeStampDiff(QKZ_TimeStamp(stamp), QKZ_TimeStamp(startLimit)) < 0) continue;
        if (timeStampDiff(QKZ_TimeStamp(stamp), QKZ_TimeStamp(endLimit)) >= 0) return false;
        if (size > unitCapacity) {
            resizeUnitBuffer(size, false);
            unitCapacity = size;
        }
        if (size > 0) std::memcpy(unitBuffer.get(), data, size_t(size));
        unitSize = size;
        ++unitCount;
        unitWanted = false;
        return true;
    }
}

void QKZ_TSKLVSegSrc::release() {
    if (!warmedUp) return;
    klv.reset();
    item.reset();
    warmedUp = false;
}

QKZ_TSKLVSegSrcHndle createTSKLVSegSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                       const QKZ_TCFrameRate* rate) {
    return QKZ_TSKLVSegSrcHndle(new QKZ_TSKLVSegSrc(fileName, in, out, rate));
}
