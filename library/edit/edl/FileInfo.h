// What a source file holds, learnt once: the facts the edit decision list needs before it can
// turn time texts into time codes, compare files or decide whether an entry plays.
//
// QKZ_FileInfo is the base and stands for a name that opens as nothing. QKZ_MpegFileInfo
// holds the streams of an MPEG file (video record, audio parameters, KLV, systems format,
// first time code and start frame, first and last time stamps, the player-time offset);
// QKZ_ImageFileInfo the size and chroma format of a still (the first of a numbered
// sequence). QKZ_FileInfo::create picks the kind for a name.
//
// Every reader opened while collecting is deleted before a constructor returns: facts hold
// no open file and never look at the file again. Facts do not change once made: the facts
// cache and the list's entries share them through std::shared_ptr<const QKZ_FileInfo>, and a
// holder of a plain pointer can take a share with weak_from_this().
#pragma once

#include "decode/mpeg/audio/AudioParams.h"
#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/video/VidInfo.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeStamp.h"

#include <cstdint>
#include <memory>
#include <string>

class QKZ_VidRdBS;

class QKZ_FileInfo : public std::enable_shared_from_this<QKZ_FileInfo> {
public:
    static constexpr int kTypeNone = 0;
    static constexpr int kTypeMpeg = 1;
    static constexpr int kTypeImage = 2;

    // Not open, empty names, count 0.
    QKZ_FileInfo() = default;
    // Not open. The names the given name stands for are listed (a numbered pattern
    // "pattern,first,last", a wildcard pattern, or a plain name): resolvedName is the first of
    // them and count their number; with none, resolvedName is the name itself and count 0.
    // Nothing is pushed and no file is opened.
    explicit QKZ_FileInfo(const std::string& name);
    QKZ_FileInfo(const QKZ_FileInfo& other) = default;
    QKZ_FileInfo& operator=(const QKZ_FileInfo&) = delete;
    virtual ~QKZ_FileInfo();

    virtual int getFileType() const { return kTypeNone; }
    virtual bool isMpeg() const { return false; }
    virtual bool isImage() const { return false; }

    // Facts of a name, never null. An image-like name (by extension) is tried as a still
    // first and then as MPEG; any other name the other way round. The first kind that opens
    // is returned, and the records of an attempt that did not open are removed. When neither
    // opens: base facts, not open, keeping the records of the attempt the name chose first;
    // when that attempt left none, "Cannot open file <name>" (class "FileInfo", operation
    // "create") is pushed.
    static std::unique_ptr<QKZ_FileInfo> create(const std::string& name);
    // A copy of the same kind. An MPEG copy has systems format 0; callers never read the
    // format from a copy.
    static std::unique_ptr<QKZ_FileInfo> clone(const QKZ_FileInfo& facts);

    bool notOpen = true;        // the name opened as nothing
    std::string givenName;      // as the caller gave it (it may be a pattern)
    std::string resolvedName;   // the first file it stands for
    int32_t count = 0;          // how many files it stands for
};

class QKZ_ImageFileInfo : public QKZ_FileInfo {
public:
    // The first image read at the reader's default chroma format (4:2:0). Open when a still
    // reader takes the file and returns a picture; the readers' own records stay.
    explicit QKZ_ImageFileInfo(const std::string& name);
    QKZ_ImageFileInfo(const QKZ_ImageFileInfo& other) = default;
    ~QKZ_ImageFileInfo() override;

    int getFileType() const override { return kTypeImage; }
    bool isImage() const override { return true; }

    int32_t width = 0;
    int32_t height = 0;
    int32_t chromaFormat = 1;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
};

class QKZ_MpegFileInfo : public QKZ_FileInfo {
public:
    // Collects the facts of the first video, the first audio and the KLV stream. A probe that
    // fails is undone on the error stack; only when all three fail are the newest records of
    // the video and then the audio attempt pushed back, and the facts stay not open. Records
    // of the player-time offset (a zero frame rate, a missing system header) stay on the
    // stack. A name that stands for no file opens nothing and pushes nothing.
    explicit QKZ_MpegFileInfo(const std::string& name);
    // Collects again for the names of other facts; the player-time offset is kept only when
    // its computation pushed nothing, otherwise its records are removed and the offset is 0.
    explicit QKZ_MpegFileInfo(const QKZ_FileInfo& other);
    // Copies every field but the systems format, which becomes 0.
    QKZ_MpegFileInfo(const QKZ_MpegFileInfo& other);
    ~QKZ_MpegFileInfo() override;

    int getFileType() const override { return kTypeMpeg; }
    bool isMpeg() const override { return true; }

    // The first video PTS when the file has video, else the first audio PTS (90 kHz ticks).
    QKZ_TimeStamp getFirstPTS() const { return hasVideo ? firstVideoPTS : firstAudioPTS; }
    // A GOP header was read, so videoInfo.gop0TimeCode and startFrame are the file's own.
    bool hasFirstTimeCode() const { return hasVideo; }

    bool dropFrame = true;       // drop-frame bit of the first GOP time code; true without video
    int32_t startFrame = 0;      // first GOP time code as a frame number at the video rate
    float playerOffset = 0.0f;   // seconds a media player's clock runs ahead of the time line
    // Time stamps in 90 kHz ticks; 0 when the stream is missing or they are unknown. A video
    // elementary stream starts at 0 and ends at (frames - 1) periods.
    QKZ_TimeStamp firstVideoPTS;
    QKZ_TimeStamp lastVideoPTS;   // presentation time of the last displayed frame
    QKZ_TimeStamp firstAudioPTS;
    QKZ_TimeStamp audioEnd;       // just after the last audio frame
    bool hasVideo = false;
    QKZ_VidInfo videoInfo;        // frame rate -1.0 without video
    bool hasAudio = false;
    QKZ_AudioParams audioParams;  // zeros without audio
    bool hasKLV = false;
    bool isAC3 = false;           // the audio reader that opened is the AC-3 one
    QKZ_SystemsFormat systemsFormat = QKZ_SF_NONE;  // of the video reader, else the audio one
    // Why the file's video cannot be read, when it carries video that this program cannot
    // read (hasVideo is false then): sizes above 1920x1152, no sequence header, video packets
    // the readers cannot take, a video PID the program map does not list, a stream_type the
    // program does not read. Empty when the video reads or the file carries none.
    std::string videoUnreadable;
    // "LPCM" when the file carries LPCM sound (a program stream's private substreams 0xA0-0xA7)
    // and no sound this program reads (hasAudio false): sound an output cannot carry. Empty
    // otherwise.
    std::string uncarriedSound;

private:
    void collect(bool keepOffsetRecords);
    void collectVideo(bool keepOffsetRecords, QKZ_ErrorRecord& error, bool& failed);
    void collectAudio(QKZ_ErrorRecord& error, bool& failed);
};

// The offset between the clock of a media player and the time line of an MPEG-1 system
// stream or VCD file: a player counts from the first audio time stamp, so when the video
// starts later, its positions run ahead by the difference.
class QKZ_Mps {
public:
    static constexpr float kDefaultFramePeriod = 0.033366665f;
    // How far into the file the system header is looked for.
    static constexpr int64_t kSystemHeaderLimit = 2000000;

    QKZ_Mps() = default;
    virtual ~QKZ_Mps();

    // Computes offset and framePeriod for the file. Records on the error stack, which stay:
    // the video reader's when it does not open; "Video frame rate of <name> is 0." (class
    // "Mps", operation "init"); "Cannot locate System Header.\nThe MPEG file may be
    // corrupted." when an MPEG-1 system stream or VCD has no system header within
    // kSystemHeaderLimit bytes (an MPEG-1 system stream whose packets begin past its first
    // byte, cut at a byte, is searched from their start instead). The offset is 0 in each of those cases, for every other
    // systems format, without audio, without a stamped audio frame after the system header,
    // and when the video does not start after the audio.
    void init(const std::string& fileName);
    // The same over a video bit stream the caller has open, with its video record read.
    void init(QKZ_VidRdBS& video, const QKZ_VidInfo& info, const std::string& fileName);

    float offset = 0.0f;                      // seconds
    float framePeriod = kDefaultFramePeriod;  // seconds, 1 / video frame rate
};
