#include "decode/mpeg/navigate/AudNavigator.h"

#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "decode/mpeg/systems/MPEGProperties.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const char kVbrKey[] = "audnav_vbr";

// More than the longest MPEG audio or AC-3 frame and the header after it.
constexpr int64_t kMaxFrameSpan = 4104;

void pushInitError(const std::string& message) { QKZ_PUSH_ERROR(message, "AudNavigator", "init"); }

}  // namespace

QKZ_AudNavigator::QKZ_AudNavigator(QKZ_AudRdBS* given) {
    if (!given) return;
    // The given stream has already reported its own faults; a copy that fails the same way
    // would only repeat them, so the copy's records are dropped and init says what failed.
    const int depth = qkzErrors().size();
    if (given->isMpa()) {
        audioStream = std::make_unique<QKZ_MpaRdBS>(*given, given->streamId());
    } else if (given->isAC3()) {
        auto* ac3 = dynamic_cast<QKZ_AC3RdBS*>(given);
        audioStream = std::make_unique<QKZ_AC3RdBS>(*given, ac3 ? ac3->substreamId : int(QKZ_AC3RdBS::kFirstSubstream));
    }
    qkzErrors().truncate(depth);
    if (!audioStream) {
        pushInitError("Unsupported audio format.");
        return;
    }
    // Lookups search packets backwards a little at a time and step back and forth across the
    // same few windows of the file (a look-ahead for the next stamped frame, then back).
    if (QKZ_BufferFiller* filler = audioStream->getFiller()) filler->hintRandomAccess();
    audioMutex = std::make_unique<std::mutex>();
    init();
}

QKZ_AudNavigator::~QKZ_AudNavigator() = default;

int QKZ_AudNavigator::audioFrameBytes(const QKZ_AudioParams& params) {
    if (params.samplingFreq <= 0) return 0;
    int samples = 0;
    switch (params.format) {
        case QKZ_AUDIO_LAYER_I:
        case QKZ_AUDIO_LAYER_II:
        case QKZ_AUDIO_LAYER_III:
            samples = QKZ_MpaFrame::frameSize(params);
            break;
        default:
            return 0;
    }
    return int(double(samples / 8) * double(float(params.bitRate) / float(params.samplingFreq)) + 0.001);
}

void QKZ_AudNavigator::init() {
    QKZ_AudRdBS& bs = *audioStream;
    const std::string name = bs.getFileName();
    if (bs.getAudioParams(audioParams, 0) != 0) {
        audioParams = QKZ_AudioParams();
        pushInitError(name + " does not contain proper MPEG audio.");
        return;
    }
    bs.rewind();
    audioFirstPTS = bs.getFirstPTS(0);
    QKZ_BufferFiller* filler = bs.getFiller();
    if (!filler || !filler->isFile()) {
        pushInitError("Cannot navigate STREAM based input yet.");
        return;
    }
    // For a file this is the file-size cache's entry (getFileSizeInfo, trailing zeros counted).
    fileSize = &filler->fileSize(false);
    audioLastPTS = bs.getLastPTS(0);
    // Corrected for the 33-bit wrap, so a stream that crosses it keeps a positive span.
    const int64_t span = timeStampDiff(audioLastPTS, audioFirstPTS);
    if (span < 0) pushInitError("Error in Audio Stream. Last PTS is less then first PTS value");
    // A span of 0 (a single stamped packet) leaves every estimate at byte 0.
    bytesPerTick = span > 0 ? double(*fileSize) / double(span) : 0.0;

    if (bs.isMpa()) {
        frameBytes = audioFrameBytes(audioParams);
        if (audioParams.samplingFreq > 0)
            frameTicks = float(QKZ_MpaFrame::frameSize(audioParams)) * 90000.0f / float(audioParams.samplingFreq);
        bs.rewind();
        if (bs.format() == QKZ_SF_AUDIO_ES && hasVariableRate()) {
            // Layer III frames lend bytes to each other through the reservoir, which the MP3
            // segment source cuts on a constant rate: only layers I and II are indexed.
            if (audioParams.format == QKZ_AUDIO_LAYER_III || !indexFrames()) {
                pushInitError(name + " has MPEG audio at a variable bit rate, which is not supported.");
                return;
            }
            // The stream's own last stamp counts bytes at the first frame's rate.
            audioLastPTS = QKZ_TimeStamp(audioFirstPTS.ticks +
                                         int64_t(double(framePositions.size() - 1) * double(frameTicks)));
        }
    } else if (bs.isAC3()) {
        bs.rewind();
        const QKZ_Offset first = bs.findNextFrame(QKZ_AudRdBS::kNotGiven, QKZ_AudRdBS::kNotGiven);
        QKZ_AC3Frame frame;
        if (!first.isNull() && frame.read(bs) != -1 && frame.dataLength() > 0) {
            frameBytes = frame.dataLength();
            frameTicks = frame.duration() * 90000.0;
        }
    } else {
        pushInitError("Unsupported audio format.");
    }
    bs.rewind();
}

bool QKZ_AudNavigator::hasVariableRate() {
    QKZ_AudRdBS& bs = *audioStream;
    const std::string name = bs.getFileName();
    {
        QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(name);
        if (props.has(kVbrKey)) return props.getInt(kVbrKey) != 0;
    }
    auto* mpa = static_cast<QKZ_MpaRdBS*>(audioStream.get());
    const uint32_t rateIndex = (mpa->referenceHeader >> 12) & 0xF;
    bool variable = false;
    bs.rewind();
    QKZ_Offset loc = bs.findNextFrame(0, QKZ_AudRdBS::kNotGiven);
    while (!loc.isNull()) {
        // The search leaves the cursor on the frame's first byte.
        uint8_t header[4];
        for (uint8_t& b : header) b = uint8_t(bs.getBits(8));
        if (uint32_t(header[2] >> 4) != rateIndex) {
            variable = true;
            break;
        }
        const int length = QKZ_MpaRdBS::frameLengthFromHeader(header + 1);
        // A frame found was confirmed by the header one length on, so skipping to it loses
        // nothing; the search then starts where the cursor stands.
        if (length > 4) bs.skipBytes(length - 4);
        loc = bs.findNextFrame(QKZ_AudRdBS::kNotGiven, QKZ_AudRdBS::kNotGiven);
    }
    bs.rewind();
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(name);
    props.setInt(kVbrKey, variable ? 1 : 0);
    return variable;
}

bool QKZ_AudNavigator::indexFrames() {
    QKZ_AudRdBS& bs = *audioStream;
    framePositions.clear();
    bs.rewind();
    QKZ_Offset loc = bs.findNextFrame(0, QKZ_AudRdBS::kNotGiven);
    while (!loc.isNull()) {
        if (int64_t(framePositions.size()) >= kMaxIndexedFrames) {
            framePositions.clear();
            framePositions.shrink_to_fit();
            bs.rewind();
            return false;
        }
        framePositions.push_back(loc.position());
        uint8_t header[4];
        for (uint8_t& b : header) b = uint8_t(bs.getBits(8));
        const int length = QKZ_MpaRdBS::frameLengthFromHeader(header + 1);
        if (length > 4) bs.skipBytes(length - 4);
        loc = bs.findNextFrame(QKZ_AudRdBS::kNotGiven, QKZ_AudRdBS::kNotGiven);
    }
    bs.rewind();
    return !framePositions.empty();
}

int64_t QKZ_AudNavigator::frameNumberAt(int64_t position) const {
    const auto at = std::lower_bound(framePositions.begin(), framePositions.end(), position);
    if (at == framePositions.end() || *at != position) return -1;
    return int64_t(at - framePositions.begin());
}

QKZ_Offset QKZ_AudNavigator::getAudioLocation(QKZ_TimeStamp pts) {
    if (!audioStream) return qkzNullOffset;
    std::lock_guard<std::mutex> lock(*audioMutex);
    lastBackSteps = 0;
    if (pts > audioLastPTS) return qkzNullOffset;
    // A lookup answers "none" with the null offset and no record: what the searches below
    // push on damaged input is theirs to recover from.
    const int depth = qkzErrors().size();
    const QKZ_Offset answer = locate(pts);
    qkzErrors().truncate(depth);
    return answer;
}

QKZ_Offset QKZ_AudNavigator::locate(QKZ_TimeStamp pts) {
    const double ticks = double(timeStampDiff(pts, audioFirstPTS)) * bytesPerTick;
    const int64_t estimate = int64_t(std::clamp(ticks, -9.0e18, 9.0e18));
    QKZ_AudRdBS& bs = *audioStream;
    if (!framePositions.empty() && frameTicks > 0.0) {
        // Frames of their own sizes: the one whose start lies nearest the time, by its number.
        const double k = std::round(double(timeStampDiff(pts, audioFirstPTS)) / frameTicks);
        const int64_t n = int64_t(std::clamp(k, 0.0, double(framePositions.size() - 1)));
        const int64_t position = framePositions[size_t(n)];
        bs.seek(position - position % kChunkAlign);
        return bs.findNextFrame(position, QKZ_AudRdBS::kNotGiven);
    }
    if (!bs.isProgramStream() && !bs.isTransportStream()) {
        // The frame whose start lies nearest the time: half a frame before the estimate, the
        // next header.
        const int64_t position = std::max<int64_t>(0, int64_t(double(estimate) - 0.5 * frameBytes));
        // The stream's chunks are read from where a seek lands. Landing on the 8 KiB boundary
        // below puts the chunk, and mostly the one after it, inside the file's aligned 16 KiB
        // random-access block, and the answer names that chunk: the caller's seek to it reads
        // one block too.
        bs.seek(position - position % kChunkAlign);
        return bs.findNextFrame(position, QKZ_AudRdBS::kNotGiven);
    }
    // Audio is multiplexed ahead of or behind the file's mean rate by about the same span all
    // through a file: the estimate moves by what the lookups before found.
    const int64_t shifted = estimate + int64_t(estimateShift);
    const QKZ_Offset answer = locateInSystems(pts, shifted);
    if (!answer.isNull() && estimate >= 0 && fileSize && estimate <= *fileSize)
        estimateShift += (double(answer.position() - estimate) - estimateShift) / 2.0;
    return answer;
}

int QKZ_AudNavigator::stampedFrameBefore(QKZ_TimeStamp t, int64_t estimate, QKZ_Offset& found,
                                         QKZ_TimeStamp& current) {
    QKZ_AudRdBS& bs = *audioStream;
    if (!bs.isProgramStream() && !bs.isTransportStream()) return 0;
    // The last stamped packet of the stream at or before a position: its stamp belongs to the
    // first frame that starts in it. Packet headers are read backwards from the position, so
    // mostly only the bytes back to the audio packet before it are read. A frame that plays at
    // or after t moves the position back by the time missing, at the file's mean rate; one
    // that plays well before t (audio is multiplexed ahead of or behind the mean) moves it on
    // by the time left, so that the frame by frame walk after it stays short.
    int64_t position = estimate;
    int64_t late = std::numeric_limits<int64_t>::max();  // a stamped packet at or after t starts here
    bool have = false;
    for (int probe = 0; probe < kMaxProbes; ++probe) {
        QKZ_TimeStamp pts;
        const int64_t lower = std::max<int64_t>(have ? found.position() : 0, position - kProbeReach);
        ++lastBackSteps;
        const int64_t packet = bs.findPacketBackward(position, pts, lower);
        if (packet < 0) {
            if (have) break;
            return position < kProbeReach ? -1 : 0;
        }
        const QKZ_Offset l = bs.findNextFrameWithPTS(packet, QKZ_AudRdBS::kNotGiven);
        const QKZ_TimeStamp stamp = l.isNull() ? pts : bs.PTS();
        if (!l.isNull() && l.position() < late && timeStampDiff(t, stamp) > 0) {
            if (!have || l.position() > found.position()) {
                found = l;
                current = stamp;
                have = true;
            }
            const int64_t left = int64_t(std::min(double(timeStampDiff(t, stamp)) * bytesPerTick, 1.0e15));
            if (left < kNearEnough) break;
            int64_t next = l.position() + left - left / 8;
            if (next >= late) next = l.position() + (late - l.position()) / 2;
            if (next <= position) break;
            position = next;
            continue;
        }
        // Too late (or no frame starts in that packet): back by the time missing, and at
        // least to before the packet.
        late = std::min(late, packet);
        const double missing = double(std::max<int64_t>(0, timeStampDiff(stamp, t)));
        const int64_t back = int64_t(std::min(missing * bytesPerTick * 1.25, 1.0e15));
        int64_t next = std::min(packet - 1, position - std::max<int64_t>(back, kMinBackStep));
        if (have) {
            // Between the frame found and this packet.
            if (packet - found.position() < kNearEnough) break;
            next = std::max(next, found.position() + (packet - found.position()) / 2);
        }
        if (next < 0) return -1;
        position = next;
    }
    return have ? 1 : 0;
}

QKZ_Offset QKZ_AudNavigator::locateInSystems(QKZ_TimeStamp t, int64_t estimate) {
    QKZ_AudRdBS& bs = *audioStream;
    const int64_t size = fileSize ? *fileSize : 0;
    estimate = std::clamp<int64_t>(estimate, 0, std::max<int64_t>(size, 0));
    QKZ_Offset found;
    int64_t position = 0;
    QKZ_TimeStamp current;
    const int before = stampedFrameBefore(t, estimate, found, current);
    if (before < 0) {
        // Nothing stamped before t: walk from the start.
        current = QKZ_TimeStamp(t.ticks - 1);
        position = 0;
    } else if (before == 0) {
        found = bs.findNextFrameWithPTS(estimate, QKZ_AudRdBS::kNotGiven);
        if (!found.isNull()) {
            position = found.position();
            current = bs.PTS();
        } else {
            position = size;
            current = audioLastPTS;
        }

        // Back to a stamped frame that plays before t. Half a second of bytes a step, never
        // less than kMinBackStep, so the walk ends even when the rate estimate is far too
        // small.
        const int64_t step = std::max<int64_t>(kMinBackStep, int64_t(std::min(bytesPerTick, 1.0e9) * 45000.0));
        // Each step searches only for frames that start in the bytes it stepped over (the
        // search bound lets a frame that starts there end beyond them): those further on were
        // searched by the steps before, so the whole walk reads the stream about once.
        while (timeStampDiff(t, current) <= 0) {
            const int64_t searchedFrom = position;
            position -= step;
            ++lastBackSteps;
            if (position < 0) {
                // Nothing stamped before t: walk from the start.
                current = QKZ_TimeStamp(t.ticks - 1);
                position = 0;
                break;
            }
            const QKZ_Offset l = bs.findNextFrameWithPTS(position, searchedFrom + kMaxFrameSpan);
            if (l.isNull() || l.position() >= searchedFrom) continue;
            found = l;
            position = found.position();
            current = bs.PTS();
        }
    } else {
        position = found.position();
    }

    // Forward, frame by frame: the first frame that starts in a stamped packet takes the
    // packet's stamp, any other follows its predecessor by one frame. Whether a frame carries a
    // stamp is asked of the stamped search bounded to that frame (the time stamp in force after
    // a plain frame search can be that of a later packet, read while the frame was confirmed);
    // a search for the next stamped frame would read on to the next audio packet, and back.
    const bool ac3 = bs.isAC3();
    while (timeStampDiff(t, current) > 0) {
        const QKZ_Offset previous = found;
        found = bs.findNextFrame(position + 1, QKZ_AudRdBS::kNotGiven);
        if (found.isNull()) return previous;
        position = found.position();
        // An MPEG audio header ends 4 bytes on; an AC-3 frame is found with the sync word after it.
        const int64_t bound = position + (ac3 ? kMaxFrameSpan : 5);
        const QKZ_Offset s = bs.findNextFrameWithPTS(position, bound);
        if (!s.isNull() && s.position() == position)
            current = bs.PTS();
        else
            current = QKZ_TimeStamp(current.ticks + int64_t(frameTicks));
    }
    return found;
}
