#include "edit/edl/FileInfo.h"

#include "decode/image/ImgFileReader.h"
#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "decode/mpeg/systems/KLVRdBS.h"
#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/FileUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Whether the first megabyte of a program stream holds a private stream 1 packet of an LPCM
// substream (0xA0-0xA7), by its PES headers.
bool carriesLPCM(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> d(size_t(1) << 20);
    d.resize(std::fread(d.data(), 1, d.size(), f));
    std::fclose(f);
    for (size_t i = 0; i + 10 < d.size(); ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0xBD || (d[i + 6] >> 6) != 2) continue;
        const size_t at = i + 9 + d[i + 8];
        if (at < d.size() && d[at] >= 0xA0 && d[at] <= 0xA7) return true;
    }
    return false;
}


// Records and warnings that a step pushes but the facts do not report: the time-stamp reads
// are extra facts, and their faults say nothing about whether the file opens.
class QuietStep {
public:
    QuietStep() : errors(qkzErrors().size()), warnings(qkzWarnings().size()) {}
    ~QuietStep() {
        qkzErrors().truncate(errors);
        qkzWarnings().truncate(warnings);
    }
    QuietStep(const QuietStep&) = delete;
    QuietStep& operator=(const QuietStep&) = delete;

private:
    int errors;
    int warnings;
};

// ---- video that is there but cannot be read ----

constexpr int64_t kVideoScanBytes = 1 << 20;
constexpr int kPacket = 188;

std::string hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// Names of the video stream types a transport stream may carry that this program does not
// read; null for the others.
const char* foreignVideoType(int type) {
    switch (type) {
        case 0x10: return "MPEG-4 Visual";
        case 0x1B: return "H.264";
        case 0x20: return "H.264 MVC";
        case 0x24: return "H.265";
        case 0x33: return "H.266";
        case 0x42: return "AVS";
        case 0xEA: return "VC-1";
        default: return nullptr;
    }
}

// Why the transport stream in bytes carries video that the readers do not take, or empty:
// a PMT entry of a video type the program does not read, PES packets of video on a PID no PMT
// lists, or video PES headers that run past their packet.
std::string transportVideoReason(const std::vector<uint8_t>& d) {
    std::vector<int> pmtPids;
    std::vector<std::pair<int, int>> entries;  // stream_type, PID
    auto payloadOf = [&](size_t at) -> size_t {
        size_t p = at + 4;
        if (d[at + 3] & 0x20) p += 1 + d[at + 4];
        return p;
    };
    auto listed = [&](int pid) {
        for (const auto& e : entries)
            if (e.second == pid) return true;
        return false;
    };
    auto isPmt = [&](int pid) { return std::find(pmtPids.begin(), pmtPids.end(), pid) != pmtPids.end(); };
    // Tables first, then the packets, so that a PMT after the first video packet counts.
    for (size_t at = 0; at + kPacket <= d.size(); at += kPacket) {
        if (d[at] != 0x47 || !(d[at + 1] & 0x40)) continue;
        const int pid = ((d[at + 1] & 0x1F) << 8) | d[at + 2];
        size_t p = payloadOf(at);
        if (p >= at + kPacket) continue;
        p += 1 + d[p];  // pointer_field
        if (p + 12 > at + kPacket) continue;
        const size_t length = ((d[p + 1] & 0x0F) << 8) | d[p + 2];
        const size_t end = std::min(p + 3 + length, at + kPacket) - 4;
        if (pid == 0 && d[p] == 0x00) {
            for (size_t e = p + 8; e + 4 <= end; e += 4) {
                const int program = (d[e] << 8) | d[e + 1];
                const int map = ((d[e + 2] & 0x1F) << 8) | d[e + 3];
                if (program != 0 && !isPmt(map)) pmtPids.push_back(map);
            }
        } else if (d[p] == 0x02 && isPmt(pid)) {
            size_t e = p + 12 + (((d[p + 10] & 0x0F) << 8) | d[p + 11]);
            while (e + 5 <= end) {
                const int type = d[e], es = ((d[e + 1] & 0x1F) << 8) | d[e + 2];
                if (!listed(es)) entries.emplace_back(type, es);
                e += 5 + (((d[e + 3] & 0x0F) << 8) | d[e + 4]);
            }
        }
    }
    for (const auto& [type, pid] : entries)
        if (const char* name = foreignVideoType(type))
            return "The video (PID " + hex(pid) + ") has stream_type " + hex(type) + " (" + name +
                   "), which this program does not read.";
    for (size_t at = 0; at + kPacket <= d.size(); at += kPacket) {
        if (d[at] != 0x47 || !(d[at + 1] & 0x40)) continue;
        const int pid = ((d[at + 1] & 0x1F) << 8) | d[at + 2];
        const size_t p = payloadOf(at);
        if (p + 9 > at + kPacket || d[p] != 0 || d[p + 1] != 0 || d[p + 2] != 1 || (d[p + 3] & 0xF0) != 0xE0)
            continue;
        if (!listed(pid) && !pmtPids.empty())
            return "The video packets on PID " + hex(pid) + " are not listed in the program map table.";
        if (p + 9 + d[p + 8] > at + kPacket)
            return "The video PES headers on PID " + hex(pid) + " state " + std::to_string(d[p + 8]) +
                   " bytes of header data, more than their packets hold.";
    }
    return std::string();
}

// Why the file carries video the readers could not open (error is the video reader's
// record), or empty when it carries none.
std::string unreadableVideoReason(const std::string& name, const QKZ_ErrorRecord& error) {
    std::string reason;
    if (FILE* f = std::fopen(name.c_str(), "rb")) {
        std::vector<uint8_t> bytes(static_cast<size_t>(kVideoScanBytes));
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
        // The container's own fault first: it is why no sequence header was met.
        if (bytes.size() >= 2 * kPacket && bytes[0] == 0x47 && bytes[kPacket] == 0x47)
            reason = transportVideoReason(bytes);
    }
    if (reason.empty() && error.detail == "Fail to locate a Sequence header.")
        reason = "The video has no sequence header.";
    return reason;
}

// The calling thread's records from index depth on, and the stack cut back to depth.
std::vector<QKZ_ErrorRecord> takeRecordsFrom(int depth) {
    std::vector<QKZ_ErrorRecord> all = qkzErrors().threadStack();
    std::vector<QKZ_ErrorRecord> taken;
    if (depth < static_cast<int>(all.size())) taken.assign(all.begin() + depth, all.end());
    qkzErrors().truncate(depth);
    return taken;
}

// Samples in one frame of the stream; 0 when unknown.
int samplesPerFrame(const QKZ_AudioParams& params) {
    switch (params.format) {
        case QKZ_AUDIO_LAYER_I: return 384;
        case QKZ_AUDIO_LAYER_II: return 1152;
        case QKZ_AUDIO_LAYER_III: return params.mode >= QKZ_MODE_LSF_STEREO && params.mode <= QKZ_MODE_LSF_SINGLE_CHANNEL ? 576 : 1152;
        case QKZ_AUDIO_AC3: return 1536;
        default: return 0;
    }
}

int64_t fold33(int64_t ticks) {
    ticks %= kQkzTimeStampPeriod;
    return ticks < 0 ? ticks + kQkzTimeStampPeriod : ticks;
}

// The time just after the last frame of an audio stream. An elementary stream's last time
// already counts to the end of its data; a systems stream is measured from the last frame
// that carries a time stamp, plus one frame for it and for each frame after it.
QKZ_TimeStamp audioEndOf(QKZ_AudRdBS& audio, const QKZ_AudioParams& params) {
    if (audio.format() == QKZ_SF_AUDIO_ES) return audio.getLastPTS(0);
    QKZ_BufferFiller* filler = audio.getFiller();
    if (!filler || !filler->isFile()) return QKZ_TimeStamp(0);
    const int64_t size = filler->fileSize(true);
    // The last packet with a time stamp is found by the packet layer's backward search; a
    // frame-by-frame search back would read a window for every frame it steps over.
    QKZ_TimeStamp packetPTS;
    const int64_t packet = audio.findPacketBackward(size, packetPTS);
    if (packet < 0 || size - packet > kQkzPTSSearchSpan) return QKZ_TimeStamp(0);
    const QKZ_Offset last = audio.findNextFrameWithPTS(packet, QKZ_AudRdBS::kNotGiven);
    if (last.isNull()) return QKZ_TimeStamp(0);
    const int64_t pts = audio.PTS().ticks;
    int64_t frames = 1;
    int64_t from = last.position() + 1;
    for (;;) {
        const QKZ_Offset next = audio.findNextFrame(from, QKZ_AudRdBS::kNotGiven);
        if (next.isNull()) break;
        ++frames;
        from = next.position() + 1;
    }
    const int samples = samplesPerFrame(params);
    if (samples <= 0 || params.samplingFreq <= 0) return QKZ_TimeStamp(pts);
    const double ticks = double(frames) * samples * 90000.0 / params.samplingFreq;
    return QKZ_TimeStamp(fold33(pts + std::llround(ticks)));
}

}  // namespace

// ------------------------------------------------------------------------------ QKZ_FileInfo

QKZ_FileInfo::QKZ_FileInfo(const std::string& name) : givenName(name) {
    QKZ_FilenameFactory names;
    names.addFilePattern(name);
    count = names.size();
    resolvedName = count > 0 ? names.next() : name;
}

QKZ_FileInfo::~QKZ_FileInfo() = default;

std::unique_ptr<QKZ_FileInfo> QKZ_FileInfo::create(const std::string& name) {
    const bool imageFirst = QKZ_ImgFileReader::isImageFile(name);
    auto attempt = [&](bool image) -> std::unique_ptr<QKZ_FileInfo> {
        if (image) return std::make_unique<QKZ_ImageFileInfo>(name);
        return std::make_unique<QKZ_MpegFileInfo>(name);
    };
    const int depth = qkzErrors().size();
    std::unique_ptr<QKZ_FileInfo> first = attempt(imageFirst);
    if (!first->notOpen) return first;
    const std::vector<QKZ_ErrorRecord> firstRecords = takeRecordsFrom(depth);
    std::unique_ptr<QKZ_FileInfo> second = attempt(!imageFirst);
    if (!second->notOpen) return second;
    // Neither opened: the kind the name asked for says best why.
    qkzErrors().truncate(depth);
    for (const QKZ_ErrorRecord& record : firstRecords) qkzErrors().push(record);
    if (firstRecords.empty()) QKZ_PUSH_ERROR("Cannot open file " + name, "FileInfo", "create");
    auto facts = std::make_unique<QKZ_FileInfo>(*first);
    facts->notOpen = true;
    return facts;
}

std::unique_ptr<QKZ_FileInfo> QKZ_FileInfo::clone(const QKZ_FileInfo& facts) {
    switch (facts.getFileType()) {
        case kTypeMpeg: return std::make_unique<QKZ_MpegFileInfo>(static_cast<const QKZ_MpegFileInfo&>(facts));
        case kTypeImage: return std::make_unique<QKZ_ImageFileInfo>(static_cast<const QKZ_ImageFileInfo&>(facts));
        default: return std::make_unique<QKZ_FileInfo>(facts);
    }
}

// ------------------------------------------------------------------------- QKZ_ImageFileInfo

QKZ_ImageFileInfo::QKZ_ImageFileInfo(const std::string& name) : QKZ_FileInfo(name) {
    if (count <= 0) return;
    ImgFileReaderHndle reader(resolvedName);
    if (!reader.isValid()) return;
    const QKZ_YbrImage* image = reader->getYbrImage(resolvedName);
    if (!image) return;
    width = image->width;
    height = image->height;
    chromaFormat = image->chromaFormat;
    notOpen = false;
}

QKZ_ImageFileInfo::~QKZ_ImageFileInfo() = default;

// -------------------------------------------------------------------------- QKZ_MpegFileInfo

QKZ_MpegFileInfo::QKZ_MpegFileInfo(const std::string& name) : QKZ_FileInfo(name) {
    videoInfo.frameRate = -1.0f;
    if (count > 0) collect(true);
}

QKZ_MpegFileInfo::QKZ_MpegFileInfo(const QKZ_FileInfo& other) : QKZ_FileInfo(other) {
    videoInfo.frameRate = -1.0f;
    if (count > 0) collect(false);
}

QKZ_MpegFileInfo::QKZ_MpegFileInfo(const QKZ_MpegFileInfo& other) : QKZ_FileInfo(other) {
    dropFrame = other.dropFrame;
    startFrame = other.startFrame;
    playerOffset = other.playerOffset;
    firstVideoPTS = other.firstVideoPTS;
    lastVideoPTS = other.lastVideoPTS;
    firstAudioPTS = other.firstAudioPTS;
    audioEnd = other.audioEnd;
    hasVideo = other.hasVideo;
    videoInfo = other.videoInfo;
    hasAudio = other.hasAudio;
    audioParams = other.audioParams;
    hasKLV = other.hasKLV;
    isAC3 = other.isAC3;
    videoUnreadable = other.videoUnreadable;
    uncarriedSound = other.uncarriedSound;
    systemsFormat = QKZ_SF_NONE;  // a copy never answers for the container
}

QKZ_MpegFileInfo::~QKZ_MpegFileInfo() = default;

void QKZ_MpegFileInfo::collect(bool keepOffsetRecords) {
    QKZ_ErrorRecord videoError;
    QKZ_ErrorRecord audioError;
    bool videoFailed = false;
    bool audioFailed = false;
    collectVideo(keepOffsetRecords, videoError, videoFailed);
    collectAudio(audioError, audioFailed);

    const int depth = qkzErrors().size();
    { QKZ_KLVRdBS klv(resolvedName, QKZ_SF_NONE); }
    hasKLV = qkzErrors().sizeAtMost(depth);
    qkzErrors().truncate(depth);

    if (!hasVideo && !hasAudio && !hasKLV) {
        // The video's record says why (no MPEG at all, a size or header refused); the audio
        // readers' record after it would only say that no sound was found, by their class name.
        if (videoFailed) qkzErrors().push(videoError);
        if (audioFailed && !videoFailed) qkzErrors().push(audioError);
        notOpen = true;
    } else {
        notOpen = false;
    }
}

void QKZ_MpegFileInfo::collectVideo(bool keepOffsetRecords, QKZ_ErrorRecord& error, bool& failed) {
    const int depth = qkzErrors().size();
    auto video = std::make_unique<QKZ_VidRdBS>(resolvedName, QKZ_STREAM_VIDEO);
    if (!qkzErrors().sizeAtMost(depth)) {
        qkzErrors().pop(error);
        qkzErrors().truncate(depth);
        failed = true;
        videoUnreadable = unreadableVideoReason(resolvedName, error);
        if (!videoUnreadable.empty())
            error = QKZ_ErrorRecord(resolvedName + ": " + videoUnreadable, "", "FileInfo", "collectVideo", __LINE__, __FILE__);
        return;
    }
    const bool recordRead = video->getInfo(videoInfo, 0) == 0;
    if (recordRead && !videoSizeReadable(videoInfo.width, videoInfo.height)) {
        // Nothing of the stated size is made: the refusal is the file's only video fact.
        videoUnreadable = videoSizeRefusal(videoInfo.width, videoInfo.height);
        videoInfo = QKZ_VidInfo();
        videoInfo.frameRate = -1.0f;
        error = QKZ_ErrorRecord(resolvedName + ": " + videoUnreadable, "", "FileInfo", "collectVideo", __LINE__, __FILE__);
        failed = true;
        return;
    }
    hasVideo = true;
    dropFrame = videoInfo.gop0TimeCode.isDropFrame();
    startFrame = videoInfo.gop0TimeCode.toFrames(videoInfo.frameRate);
    {
        QuietStep quiet;
        firstVideoPTS = video->getFirstPTS(0);
        lastVideoPTS = video->getLastPTS(0);
    }
    if (recordRead) {
        QKZ_Mps mps;
        const int before = qkzErrors().size();
        mps.init(*video, videoInfo, resolvedName);
        if (keepOffsetRecords || qkzErrors().sizeAtMost(before)) {
            playerOffset = mps.offset;
        } else {
            qkzErrors().truncate(before);
            playerOffset = 0.0f;
        }
    }
    systemsFormat = video->format();
}

void QKZ_MpegFileInfo::collectAudio(QKZ_ErrorRecord& error, bool& failed) {
    const int depth = qkzErrors().size();
    std::unique_ptr<QKZ_AudRdBS> audio(QKZ_AudRdBS::createAudRdBS(resolvedName, QKZ_STREAM_AUDIO));
    if (!audio || !qkzErrors().sizeAtMost(depth)) {
        if (!qkzErrors().sizeAtMost(depth)) {
            qkzErrors().pop(error);
            qkzErrors().truncate(depth);
            failed = true;
        }
        if (hasVideo && carriesLPCM(resolvedName)) uncarriedSound = "LPCM";
        return;
    }
    audio->getAudioParams(audioParams, 0);
    hasAudio = true;
    if (!hasVideo) systemsFormat = audio->format();
    isAC3 = audio->isAC3();
    QuietStep quiet;
    firstAudioPTS = audio->getFirstPTS(0);
    audioEnd = audioEndOf(*audio, audioParams);
}

// ----------------------------------------------------------------------------------- QKZ_Mps

QKZ_Mps::~QKZ_Mps() = default;

void QKZ_Mps::init(const std::string& fileName) {
    offset = 0.0f;
    framePeriod = kDefaultFramePeriod;
    const int depth = qkzErrors().size();
    QKZ_VidRdBS video(fileName, QKZ_STREAM_VIDEO);
    if (!qkzErrors().sizeAtMost(depth)) return;
    QKZ_VidInfo info;
    if (video.getInfo(info, 0) != 0) return;
    init(video, info, fileName);
}

void QKZ_Mps::init(QKZ_VidRdBS& video, const QKZ_VidInfo& info, const std::string& fileName) {
    offset = 0.0f;
    framePeriod = kDefaultFramePeriod;
    if (!(info.frameRate > 0.0f)) {
        QKZ_PUSH_ERROR("Video frame rate of " + fileName + " is 0.", "Mps", "init");
        return;
    }
    framePeriod = 1.0f / info.frameRate;
    video.rewind();
    const QKZ_SystemsFormat format = video.format();
    if (qkz_sf::traits(format).mpegVersion != 1) return;

    QKZ_TimeStamp videoPTS;
    {
        QuietStep quiet;
        videoPTS = video.getFirstPTS(0);
        video.rewind();
    }
    // The system header belongs to the pack layer, so the search runs on the packet reader,
    // not on the video payload.
    QKZ_PktRd* packets = video.getRd();
    int64_t header = packets ? packets->findStartCodeOf(0xBB, 0, kSystemHeaderLimit) : -1;
    // A system stream cut at a byte lost the system header with its start: its packets begin
    // where the reader starts.
    if (header < 0 && packets && format == QKZ_SF_MPEG1 && packets->startOffset() > 0)
        header = packets->startOffset();
    video.rewind();
    if (header < 0) {
        QKZ_PUSH_ERROR("Cannot locate System Header.\nThe MPEG file may be corrupted.", "Mps", "init");
        return;
    }

    // Without audio, or without a stamped audio frame after the header, the video starts no
    // later than anything a player counts from: the offset stays 0.
    QuietStep quiet;
    const int before = qkzErrors().size();
    QKZ_MpaRdBS audio(video, QKZ_STREAM_AUDIO);
    if (!qkzErrors().sizeAtMost(before) || !audio.getRd()) return;
    const QKZ_Offset frame = audio.findNextFrameWithPTS(header, header + kQkzPTSSearchSpan);
    if (frame.isNull()) return;
    const double d = double(timeStampDiff(videoPTS, audio.PTS())) / 90000.0;
    if (d > 0) offset = float(d);
}
