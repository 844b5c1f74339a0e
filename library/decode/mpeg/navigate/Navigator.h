// Navigators: one object with a video half (QKZ_VidNavigator) and an audio half
// (QKZ_AudNavigator) answering position questions about one MPEG file, the audio-only
// navigator, and the factory that chooses the implementation.
//
// Users hold navigators through the counted handles of NavigatorHndle.h (which includes this
// header); the last handle deletes the navigator.
#pragma once

#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/navigate/AudNavigator.h"
#include "decode/mpeg/navigate/VidNavigator.h"
#include "decode/mpeg/video/VidRdBS.h"

#include <cstdint>

// Recorded in every navigator handle.
enum QKZ_NavigatorKind : int32_t {
    QKZ_NAV_ANY = 0,    // the audio-only navigator
    QKZ_NAV_INDEX = 1,  // the index navigator
    QKZ_NAV_HOT = 2,    // the navigator without index file
    QKZ_NAV_GOP = 3,    // named, never built
};

// "Any", "Index", "Hot", "Gop"; "Unknown" for other values.
const char* navigatorKindName(QKZ_NavigatorKind kind);

class QKZ_NavigatorHndle;

class QKZ_Navigator : public QKZ_VidNavigator, public QKZ_AudNavigator {
public:
    // Either stream may be null; each half makes its own stream over the same source.
    QKZ_Navigator(QKZ_VidRdBS* videoStream, QKZ_AudRdBS* audioStream);
    ~QKZ_Navigator() override;

    // The audio frame that goes with a video frame: the common body asks the audio half for
    // first PTS + (int64)(frame period x frame).
    virtual QKZ_Offset getAudioLocationForFrame(int frame);

    // The factory. Modes: 0 automatic, 1 index navigator, 2 navigator without index file;
    // other modes build nothing (an empty handle, no record). The caller keeps its streams.
    // - No video stream: an audio-only navigator of kind Any, returned even when building it
    //   pushed records.
    // - Mode 0: a systems stream (program, transport, VCD, VOB) without a valid index file gets
    //   the navigator without index file (kind Hot); when its time stamps cannot number the
    //   stream (its only record is "<name> cannot be navigated by its time stamps."), that
    //   record is dropped and the index navigator built, which writes the index file. Every
    //   other stream gets the index navigator.
    // - Mode 2 on an elementary stream: the record "Cannot use HotNav on non-systems streams."
    //   (class "Navigator", operation "getNavigatorHndle") and an empty handle; on a systems
    //   stream the navigator without index file, whatever index file exists.
    // - When building pushed records (warnings do not count), the navigator is deleted and an
    //   empty handle returned; the records stay for the caller.
    // Every call builds a new navigator, with a new count of 1.
    static QKZ_NavigatorHndle getNavigatorHndle(QKZ_VidRdBS* videoStream, QKZ_AudRdBS* audioStream, int mode);
    static QKZ_NavigatorHndle getVidNavigatorHndle(QKZ_VidRdBS* videoStream, int mode);
    // Always an audio-only navigator.
    static QKZ_NavigatorHndle getAudNavigatorHndle(QKZ_AudRdBS* audioStream, int mode);
};

// A navigator without video: operations 2 to 5 answer the null offset, 6 to 8 null, 9 -1; the
// common ones see no video (first and last PTS 0, duration 0, last frame -1, frame at offset
// -1), and every frame's audio is looked up at time stamp 0.
class QKZ_CAudOnlyNavigator : public QKZ_Navigator {
public:
    explicit QKZ_CAudOnlyNavigator(QKZ_AudRdBS* audioStream);
    ~QKZ_CAudOnlyNavigator() override;

    QKZ_Offset getSequenceLocation(int frame) override;
    QKZ_Offset getGOPLocation(int frame) override;
    QKZ_Offset getPictureLocationByPTS(QKZ_TimeStamp pts) override;
    QKZ_Offset getPictureLocation(int frame) override;
    const QKZ_Sequence* getSequence(int frame) override;
    const QKZ_GOP* getGOPPtr(int frame) override;
    const QKZ_GOP* getScannedGOP(int frame) override;
    int getGOPFrameAtOffset(int64_t position) override;
};

