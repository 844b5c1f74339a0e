#include "decode/mpeg/navigate/AudBSDecoder.h"

#include "decode/mpeg/audio/AudioLayerIII.h"
#include "decode/mpeg/navigate/AudNavigator.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

const char kClass[] = "AudBSDecoder";

// How far back a random access into a systems stream looks for a frame that carries its
// packet's time stamp.
constexpr int64_t kStampSearchBytes = int64_t(1) << 20;
constexpr uint32_t kStampSearchStep = 4096;

}  // namespace

void CachedAudioFrame::recycle() {
    valid = false;
    id = 1;
    protectionBit = 0;
    headerBits = 0;
    channels = 0;
}

// The buffer has room for the reachable bytes plus one largest append, 3263 + 4096 = 7359, so a
// region of full size still fits after append has compacted it.
QKZ_AudBSDecoder::Reservoir::Reservoir()
    : data(std::make_unique_for_overwrite<uint8_t[]>(size_t(kRingBytes + kMaxAppend))) {}

int QKZ_AudBSDecoder::Reservoir::append(QKZ_RdBS& bs, int n) {
    if (n <= 0) return 0;
    if (n > kMaxAppend) {
        // No frame has a region this long; keep its end, which later frames can reach.
        bs.skipBytes(n - kMaxAppend);
        n = kMaxAppend;
    }
    // When the new bytes would not fit, the newest kRingBytes move to the front. With fill 5000
    // and n 3000 the sum 8000 exceeds 7359, so the last 3263 bytes stay and fill is 6263 after a
    // full read. Stream positions stay valid because they count from total, but a pointer taken
    // from at() earlier does not.
    if (fill + n > kRingBytes + kMaxAppend) {
        const int keep = std::min(fill, kRingBytes);
        std::memmove(data.get(), data.get() + (fill - keep), size_t(keep));
        fill = keep;
    }
    // Only the bytes really delivered are counted, so position() stays at the end of valid data
    // when the stream runs out.
    const int got = bs.getBytes(data.get() + fill, n);
    fill += got;
    total += got;
    return got;
}

QKZ_AudBSDecoder::QKZ_AudBSDecoder(QKZ_AudRdBS* stream, const QKZ_NavigatorHndle& nav)
    : navigator(nav), bitStream(stream) {
    QKZ_AudNavigator* audio = navigator.getAudNavigator();
    QKZ_AudioParams params;
    if (audio) {
        params = audio->getAudioParams();
        basePTS = audio->getAudioFirstPTS().ticks;
    }
    format = params.format;
    const bool mpeg = format == QKZ_AUDIO_LAYER_I || format == QKZ_AUDIO_LAYER_II || format == QKZ_AUDIO_LAYER_III;
    // usable is still false here, so returning leaves a decoder whose getters answer null. The
    // check on the sampling frequency also protects the divisions below.
    if (!bitStream || !audio || !mpeg || params.samplingFreq <= 0) {
        QKZ_PUSH_ERROR("Unsupported audio format.", kClass, "AudBSDecoder");
        return;
    }
    const int samples = QKZ_MpaFrame::frameSize(params);
    // 1152 samples at 48000 Hz last 2160 ticks, but at 44100 Hz about 2351.02, so the fraction is
    // kept and cut off only when a stamp is computed.
    frameDuration = double(samples) * 90000.0 / double(params.samplingFreq);
    meanFrameBytes = double(samples) * double(params.bitRate) / (8.0 * double(params.samplingFreq));
    if (format == QKZ_AUDIO_LAYER_III) {
        const bool mpeg1 = params.mode >= 1 && params.mode <= 4;
        const bool mono = params.mode == 4 || params.mode == 8;
        const int side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        // The 0.001 keeps a product that should be whole from being cut to one less by rounding
        // error. 1152 samples at 128000 bit/s and 44100 Hz give 417.96, hence 417 bytes without
        // padding.
        const int frameBytes = int(double(samples / 8) * (double(params.bitRate) / double(params.samplingFreq)) + 0.001);
        const int room = frameBytes - 4 - side;
        const int limit = mpeg1 ? 511 : 255;
        // A division rounded up: 417 bytes less 4 of header and 32 of side information leave 381,
        // and (511 + 380) / 381 gives 2 frames. The test for room below 1 also avoids dividing by
        // zero.
        lookBackFrames = room < 1 ? 0 : std::max(1, (limit + room - 1) / room);
    }
    isElementary = !bitStream->isProgramStream() && !bitStream->isTransportStream();
    // Elementary frame numbers are measured from the first frame's position, so it must be known
    // before a frame is stamped. Systems streams take their times from packet stamps and leave
    // this search to isFirstFrame.
    if (isElementary) {
        bitStream->rewind();
        const QKZ_Offset first = bitStream->findNextFrame(0, QKZ_AudRdBS::kNotGiven);
        firstFramePos = first.isNull() ? 0 : first.position();
        firstFrameKnown = true;
        bitStream->rewind();
    }
    usable = true;
}

QKZ_AudBSDecoder::~QKZ_AudBSDecoder() = default;

CachedAudioFrame* QKZ_AudBSDecoder::takeItem(const char* operation) {
    CachedAudioFrame* item = frameCache.getFreeItem();
    if (!item)
        QKZ_PUSH_ERROR_DETAIL("Internal error: Audio Cache is full.", "Can't retrieve empty AudioFrame from cache.", kClass,
                              operation);
    return item;
}

bool QKZ_AudBSDecoder::followsLastHeader() {
    if (lastHeader == 0) return false;
    bitStream->alignToByte();
    const uint32_t h = bitStream->peekBits(32);
    // Sync word, ID, layer and sampling frequency as the frame before; a usable bit rate.
    const uint32_t same = 0xFFFE0C00u;
    // Bit rate, padding and protection may change from frame to frame and are not compared:
    // 0xFFFB9264 follows 0xFFFB9064, which differs only in the padding bit. Index 0 (free format)
    // gives no frame length and 15 is forbidden, so both are left to the full search.
    const uint32_t rate = (h >> 12) & 0xF;
    return (h & same) == (lastHeader & same) && rate != 0 && rate != 15;
}

bool QKZ_AudBSDecoder::readFrame(CachedAudioFrame* item, const QKZ_Offset& loc) {
    item->offset = loc;
    if (item->read(*bitStream) < 0) return false;
    noteHeader(*item);
    // A pool element keeps its coder when recycled, so the coder may belong to another layer and
    // is replaced when the formats differ.
    if (!item->audioLayer || item->audioLayer->format() != item->layer) item->audioLayer = QKZ_AudioLayer::create(item);
    if (item->audioLayer && item->layer == QKZ_AUDIO_LAYER_III) {
        readLayerIII(item, true);
    } else if (item->audioLayer) {
        item->audioLayer->readSideInfo(*bitStream);
        item->audioLayer->readMainData(*bitStream);
    } else {
        const int payload = item->payloadLength();
        if (payload > 0) bitStream->skipBytes(payload);
    }
    return true;
}

void QKZ_AudBSDecoder::readLayerIII(CachedAudioFrame* item, bool decode) {
    auto* layer = static_cast<AudioLayerIII*>(item->audioLayer.get());
    const int side = layer->readSideInfo(*bitStream);
    // The position is taken before the append because main_data_begin counts back from the start
    // of this frame's own region. With position 1000, main_data_begin 200 and a region of 381
    // bytes, the reader below starts at 800 and spans 581 bytes.
    const int64_t own = reservoir.position();
    reservoir.append(*bitStream, item->payloadLength() - side);
    if (!decode) return;
    const int64_t start = own - layer->mainDataBegin();
    // This is tested after the append, so the bytes reached back for and the frame's own region
    // must together lie within kRingBytes. The bit stream already stands behind the frame, so
    // leaving here does not disturb the next read.
    if (start < reservoir.oldest()) {
        layer->clearMainData();
        return;
    }
    QKZ_MemRdBS reader(reservoir.at(start), uint32_t(reservoir.position() - start));
    layer->readMainData(reader);
}

// The item serves as scratch space for the frames passed; the caller reads the wanted frame into
// it afterwards. True also covers the cases where there is nothing to pass, and decoding then goes
// on with whatever the reservoir holds.
bool QKZ_AudBSDecoder::lookBack(CachedAudioFrame* item, const QKZ_TimeStamp& pts, const QKZ_Offset& target) {
    QKZ_AudNavigator* audio = navigator.getAudNavigator();
    QKZ_TimeStamp from(pts.ticks - int64_t(double(lookBackFrames) * frameDuration));
    if (from < QKZ_TimeStamp(basePTS)) from = QKZ_TimeStamp(basePTS);
    const QKZ_Offset start = audio ? audio->getAudioLocation(from) : qkzNullOffset;
    if (start.isNull() || start.position() >= target.position()) return true;
    if (bitStream->seek2(start) != 0) return true;
    // The navigator's estimate may land far before the target: pass a bounded number of frames.
    const int most = 4 * lookBackFrames + 16;
    for (int k = 0; k < most; ++k) {
        const QKZ_Offset loc = bitStream->findNextFrame(QKZ_AudRdBS::kNotGiven, QKZ_AudRdBS::kNotGiven);
        if (loc.isNull()) return false;
        // The target itself must not be appended here, since readFrame appends it after the
        // caller's seek; otherwise its region would be in the reservoir twice.
        if (loc.position() >= target.position()) break;
        item->offset = loc;
        if (item->read(*bitStream) < 0) return false;
        if (!item->audioLayer || item->audioLayer->format() != item->layer) item->audioLayer = QKZ_AudioLayer::create(item);
        if (item->layer == QKZ_AUDIO_LAYER_III && item->audioLayer) {
            readLayerIII(item, false);
        } else {
            const int payload = item->payloadLength();
            if (payload > 0) bitStream->skipBytes(payload);
        }
    }
    return true;
}

void QKZ_AudBSDecoder::stampElementary() {
    // The time is computed from the frame number rather than by adding up rounded durations, so
    // the error does not grow: at 2351.02 ticks, frame 100 lies 235102 ticks after the first, not
    // 235100.
    currentPTS = ptsOffset + foldTimeStamp(basePTS + int64_t(double(frameIndex) * frameDuration));
}

void QKZ_AudBSDecoder::updateFramePTS(const QKZ_Offset& loc) {
    // The frame search reads ahead into later packets, so the packet layer's current stamp
    // need not be the stamp of the packet holding the frame: ask whether this frame is the one
    // its packet's stamp belongs to.
    const int64_t here = loc.position();
    const int depth = qkzErrors().size();
    const QKZ_Offset stamped = bitStream->findNextFrameWithPTS(here, here + 5);
    const bool own = !stamped.isNull() && stamped.position() == here;
    const int64_t stamp = own ? bitStream->PTS().ticks : 0;
    // Records pushed by this probe are dropped, because finding no stamp at this frame is an
    // ordinary outcome.
    qkzErrors().truncate(depth);
    bitStream->seek2(loc);
    if (own) {
        framesSinceTimeStamp = 0;
        lastTimeStamp = stamp;
    } else {
        ++framesSinceTimeStamp;
    }
    // Until a stamp has been taken lastTimeStamp is -1 and currentPTS keeps its value. With stamp
    // 90000 and 2160 ticks per frame, the third frame after the stamped one gets 96480.
    if (lastTimeStamp >= 0)
        currentPTS = ptsOffset + foldTimeStamp(lastTimeStamp + int64_t(double(framesSinceTimeStamp) * frameDuration));
}

void QKZ_AudBSDecoder::syncFramePTS(const QKZ_Offset& loc) {
    // The stamp belongs to the first frame that starts in its packet, which may lie packets
    // before this one: find that frame, then count the frames from it to this one.
    const int64_t here = loc.position();
    const int depth = qkzErrors().size();
    // The bound lets the frame's own header in.
    const QKZ_Offset stamped =
        bitStream->findPrevFrameWithPTS(here + 5, kStampSearchStep, std::max<int64_t>(0, here - kStampSearchBytes));
    bool found = false;
    if (!stamped.isNull() && stamped.position() <= here) {
        const int64_t stamp = bitStream->PTS().ticks;
        int count = 0;
        // Starting one byte past a frame keeps the search from finding it again. With the stamped
        // frame at 1000, the next at 1418 and this one at 1836, count ends at 2.
        int64_t from = stamped.position() + 1;
        bool reached = stamped.position() == here;
        while (!reached) {
            const QKZ_Offset next = bitStream->findNextFrame(from, QKZ_AudRdBS::kNotGiven);
            if (next.isNull() || next.position() > here) break;
            ++count;
            reached = next.position() == here;
            from = next.position() + 1;
        }
        // The stamp is used only if the walk lands exactly on this frame; if it overshoots or runs
        // out, the count would be meaningless and the time fields stay as they were for the
        // fallback below.
        if (reached) {
            lastTimeStamp = stamp;
            framesSinceTimeStamp = count;
            currentPTS = ptsOffset + foldTimeStamp(stamp + int64_t(double(count) * frameDuration));
            found = true;
        }
    }
    qkzErrors().truncate(depth);
    bitStream->seek2(loc);
    if (!found) {
        // No stamped frame near: the frame counts on from the stamp last taken.
        updateFramePTS(loc);
    }
}

bool QKZ_AudBSDecoder::isFirstFrame(const QKZ_Offset& loc) {
    if (!firstFrameKnown) {
        // Where getNextAudioFrame's first call starts.
        const int depth = qkzErrors().size();
        bitStream->rewind();
        const QKZ_Offset first = bitStream->findNextFrame(QKZ_AudRdBS::kNotGiven, QKZ_AudRdBS::kNotGiven);
        qkzErrors().truncate(depth);
        // A failed search is not remembered, so the next call tries again.
        if (first.isNull()) return false;
        firstFramePos = first.position();
        firstFrameKnown = true;
    }
    return loc.position() == firstFramePos;
}

CachedAudioFrame* QKZ_AudBSDecoder::getAudioFrame(const QKZ_TimeStamp& pts) {
    if (!usable) return nullptr;
    CachedAudioFrame* item = takeItem("getAudioFrame");
    if (!item) return nullptr;
    QKZ_AudNavigator* audio = navigator.getAudNavigator();
    const QKZ_Offset loc = audio ? audio->getAudioLocation(pts) : qkzNullOffset;
    if (loc.isNull()) return nullptr;
    // Nothing comes before the first frame: the filter holds what decoding from the start holds.
    if (isFirstFrame(loc)) synthesisFilter.reset();
    // Emptying the reservoir comes before lookBack, which refills it, so bytes from the place read
    // before cannot pass for this frame's main data. The seek follows both helpers because they
    // move the cursor.
    reservoir.reset();
    if (format == QKZ_AUDIO_LAYER_III && lookBackFrames > 0 && !lookBack(item, pts, loc)) return nullptr;
    if (bitStream->seek2(loc) != 0) return nullptr;
    if (elementary()) {
        // The frame found is the one whose start lies nearest the time: it keeps its own time.
        frameIndex = int(std::lround(meanFrameBytes > 0 ? double(loc.position() - firstFramePos) / meanFrameBytes : 0.0));
        stampElementary();
    } else {
        syncFramePTS(loc);
    }
    if (!readFrame(item, loc)) return nullptr;
    nextLocation = bitStream->getOffset();
    return item;
}

CachedAudioFrame* QKZ_AudBSDecoder::getNextAudioFrame(int step) {
    if (!usable || step < 1) return nullptr;
    CachedAudioFrame* item = takeItem("getNextAudioFrame");
    if (!item) return nullptr;
    // A frame that cannot be delivered leaves the decoder as it was.
    const int savedIndex = frameIndex;
    const int savedSince = framesSinceTimeStamp;
    const int64_t savedStamp = lastTimeStamp;
    const int64_t savedPTS = currentPTS;
    const QKZ_Offset savedNext = nextLocation;
    auto fail = [&]() -> CachedAudioFrame* {
        frameIndex = savedIndex;
        framesSinceTimeStamp = savedSince;
        lastTimeStamp = savedStamp;
        currentPTS = savedPTS;
        nextLocation = savedNext;
        return nullptr;
    };
    bool fresh = nextLocation.isNull();
    if (fresh) {
        bitStream->rewind();
        reservoir.reset();
        synthesisFilter.reset();
    }
    else if (bitStream->seek2(nextLocation) != 0)
        return fail();
    // -1 means that no frame precedes, which rules out the shortcut through followsLastHeader and
    // the count of skipped bytes.
    int64_t previousEnd = fresh ? -1 : nextLocation.position();
    for (int i = 0; i < step; ++i) {
        QKZ_Offset loc = qkzNullOffset;
        if (elementary() && previousEnd >= 0 && followsLastHeader()) loc = bitStream->getOffset();
        if (loc.isNull()) loc = bitStream->findNextFrame(QKZ_AudRdBS::kNotGiven, QKZ_AudRdBS::kNotGiven);
        if (loc.isNull()) return fail();
        if (elementary()) {
            if (previousEnd < 0) {
                frameIndex = int(std::lround(meanFrameBytes > 0 ? double(loc.position() - firstFramePos) / meanFrameBytes : 0.0));
            } else {
                ++frameIndex;
                const int64_t skipped = loc.position() - previousEnd;
                if (skipped > 0) {
                    QKZ_PUSH_WARNING_DETAIL("Broken MPEG.",
                                            std::to_string(skipped) + " bytes skipped before the audio frame at byte " +
                                                std::to_string(loc.position()),
                                            kClass, "getNextAudioFrame");
                    // The frame found is already counted above, so this adds only those lost in
                    // the gap: 836 bytes at a mean of 417.96 add 2, and the index rises by 3 in
                    // all.
                    if (meanFrameBytes > 0) frameIndex += int(std::lround(double(skipped) / meanFrameBytes));
                }
            }
            stampElementary();
        } else {
            updateFramePTS(loc);
        }
        nextLocation = loc;
        // Frames that are stepped over are still stamped, so the time count stays right, but their
        // bodies are not decoded. Layer III regions go into the reservoir all the same, because
        // the frame delivered may reach back into them.
        if (i + 1 < step) {
            item->offset = loc;
            if (item->read(*bitStream) < 0) return fail();
            noteHeader(*item);
            if (item->layer == QKZ_AUDIO_LAYER_III) {
                if (!item->audioLayer || item->audioLayer->format() != item->layer)
                    item->audioLayer = QKZ_AudioLayer::create(item);
                readLayerIII(item, false);
            } else {
                const int payload = item->payloadLength();
                if (payload > 0) bitStream->skipBytes(payload);
            }
            previousEnd = bitStream->getOffset().position();
        } else {
            if (!readFrame(item, loc)) return fail();
        }
    }
    nextLocation = bitStream->getOffset();
    return item;
}

QKZ_PCMBite* QKZ_AudBSDecoder::pcmOf(CachedAudioFrame* frame) {
    if (!frame) return nullptr;
    if (!frame->audioLayer) frame->audioLayer = QKZ_AudioLayer::create(frame);
    QKZ_AudioLayer* layer = frame->audioLayer.get();
    if (!layer) return nullptr;
    // PCM already made is handed out again; a second synthesis would put the same frame into the
    // filter's history twice and alter the sound that follows.
    if (layer->pcmReady) return layer->pcmBite.get();
    return layer->reconPCMBite(synthesisFilter, nullptr);
}

QKZ_PCMBite* QKZ_AudBSDecoder::getPCMBite(const QKZ_TimeStamp& pts) { return pcmOf(getAudioFrame(pts)); }

// The filter takes in a frame only through pcmOf, so frames fetched without PCM, or passed by a
// step above 1, leave no trace in its history.
QKZ_PCMBite* QKZ_AudBSDecoder::getNextPCMBite(int step) { return pcmOf(getNextAudioFrame(step)); }
