// The video half of every navigator: the questions about one MPEG file's video that frame-
// accurate work asks (which sequence header, GOP and picture hold frame n, which frame a byte
// belongs to, the time facts of the stream), and the body that all navigators share.
//
// Frame n is the n-th coded picture in display order, counted from 0 at the first picture of
// the first GOP: its GOP's first frame plus its temporal_reference, each GOP starting one after
// the last frame of the GOP before. A field-picture pair is one frame.
//
// Locations are QKZ_Offsets of a start code's value byte (the byte after 00 00 01), in the
// form the navigator's own video bit stream names its bytes; position() is that byte's place in
// the file. Lookups that find nothing answer the null offset, a null pointer or -1 and push no
// record.
//
// Threads: a navigator, its handles and any decoder over it serve one thread at a time; a
// caller that shares one needs its own lock. The half's mutex only keeps the operations that
// move the shared video stream (readGOP0TimeCode, getFrameAtOffset) from overlapping.
#pragma once

#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VidInfo.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/Offset.h"
#include "kernel/TimeCode.h"
#include "kernel/TimeStamp.h"

#include <cstdint>
#include <memory>
#include <mutex>

class QKZ_VidNavigator {
public:
    // With a video bit stream (kept by the caller) the navigator opens its own stream on the
    // same source and stream (same PID in a transport stream) and reads the parameters, first
    // PTS, first GOP time code and frame period. Failures are records on the error stack:
    //   "No GOP header in <name>: streams without group-of-pictures headers are not
    //    supported." (when a sequence header has no GOP header after it), then
    //   "<name> does not contain proper MPEG video." (class "VidNavigator", operation "init"),
    //   with the detail "Frame rate code <c> is not a legal frame rate." when that is why.
    // The object is built all the same. Null: a navigator without video.
    explicit QKZ_VidNavigator(QKZ_VidRdBS* videoStream);
    virtual ~QKZ_VidNavigator();
    // Whether a check failed after opening, so that every lookup answers null from then on;
    // false for the kinds whose checks never turn them away.
    virtual bool isBroken() const { return false; }
    QKZ_VidNavigator(const QKZ_VidNavigator&) = delete;
    QKZ_VidNavigator& operator=(const QKZ_VidNavigator&) = delete;

    // Each implementation's own lookups (frame numbers as above).
    virtual QKZ_Offset getSequenceLocation(int frame) = 0;
    virtual QKZ_Offset getGOPLocation(int frame) = 0;
    // The picture at (pts - first PTS) / frame period, the difference wrap-corrected
    // (timeStampDiff) and the quotient truncated. It equals frame numbering only where every
    // picture lasts one frame period and time stamps do not jump (no soft pulldown).
    virtual QKZ_Offset getPictureLocationByPTS(QKZ_TimeStamp pts) = 0;
    virtual QKZ_Offset getPictureLocation(int frame) = 0;
    // Records owned by the navigator, valid as long as it lives.
    virtual const QKZ_Sequence* getSequence(int frame) = 0;
    // The GOP record whose frame range holds the frame (its header fields may be unread).
    virtual const QKZ_GOP* getGOPPtr(int frame) = 0;
    // The same record with its header fields (time code, closed_gop, broken_link) read.
    virtual const QKZ_GOP* getScannedGOP(int frame) = 0;
    // First frame of the last GOP whose header lies at or before the file byte position.
    virtual int getGOPFrameAtOffset(int64_t position) = 0;

    // The common body.
    // Frame of the last picture header at or before the file byte position (a value byte up to
    // position + 3 counts); -1 before the first picture or the first GOP, and without video.
    virtual int getFrameAtOffset(int64_t position);
    // First PTS of the video (90 kHz; 0 for an elementary stream and without video).
    virtual const QKZ_TimeStamp& getFirstPTS() const;
    // Last PTS of the video; 0 without video.
    virtual QKZ_TimeStamp getLastPTS();
    // Number of the last frame: (int)(duration x frame rate + 0.01) - 1; -1 without video.
    virtual int getLastFrame();
    // Playing time in seconds: (last PTS - first PTS, wrap-corrected, + one frame period
    // truncated to ticks) / 90000; 0 without video.
    virtual double getDuration();

    // What callers read through the handle.
    const QKZ_VidInfo& getVidInfo() const { return vidInfo; }
    // Frames per second; 0 without video.
    float getFrameRate() const { return vidInfo.frameRate; }
    // 90 kHz ticks per frame (90000 / frame rate in float); 0 without video.
    float getFramePeriod() const { return framePeriod; }
    // Time code of the first GOP header; 00:00:00:00 (4096) when there is none.
    TimeCode getGOP0TimeCode() const { return gop0TimeCode; }
    // Whether the initialisation found proper video (no record was pushed by it).
    bool hasVideo() const { return videoOK; }

protected:
    void init(QKZ_VidRdBS& given);
    // Time code of the first GOP header from the start of the stream, 4096 without one.
    TimeCode readGOP0TimeCode();

    std::unique_ptr<QKZ_VidRdBS> videoStream;
    QKZ_VidInfo vidInfo;
    QKZ_TimeStamp firstPTS;
    TimeCode gop0TimeCode;
    float framePeriod = 0.0f;
    bool videoOK = false;
    std::mutex mutex;
};
