/*
 * Decides which navigator answers position questions about an MPEG and hands it out inside a
 * counted handle. The factory builds into a unique_ptr, compares the error stack with its depth
 * from before the build, and releases the navigator to the handle only when no new records remain.
 * The video and audio entry points pass null for the other stream and end in the same factory.
 * Without a video stream the choice collapses to a navigator whose video answers are all empty.
 */
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"

#include "decode/mpeg/navigate/HotNavigator.h"
#include "decode/mpeg/navigate/IndexNavigator.h"
#include "kernel/ErrorStack.h"

#include <memory>

// The switch has no default: the enum is stored as int32_t, so a value such as 7 can arrive,
// matches no case and reaches the return behind the switch.
const char* navigatorKindName(QKZ_NavigatorKind kind) {
    switch (kind) {
        case QKZ_NAV_ANY:
            return "Any";
        case QKZ_NAV_INDEX:
            return "Index";
        case QKZ_NAV_HOT:
            return "Hot";
        case QKZ_NAV_GOP:
            return "Gop";
    }
    return "Unknown";
}

QKZ_Navigator::QKZ_Navigator(QKZ_VidRdBS* videoStream, QKZ_AudRdBS* audioStream)
    : QKZ_VidNavigator(videoStream), QKZ_AudNavigator(audioStream) {}

QKZ_Navigator::~QKZ_Navigator() = default;

QKZ_Offset QKZ_Navigator::getAudioLocationForFrame(int frame) {
    const double ticks = double(getFramePeriod()) * double(frame);
    // The range test is negated so that a NaN product fails it too. The limits lie inside int64_t
    // (about 9.22e18), beyond which the cast below would be undefined. That cast drops the
    // fraction: a period of 1501.5 ticks times frame 3 is 4504.5, and 4504 is added to the first
    // PTS.
    if (!(ticks > -9.0e18 && ticks < 9.0e18)) return qkzNullOffset;
    return getAudioLocation(QKZ_TimeStamp(getFirstPTS().ticks + static_cast<int64_t>(ticks)));
}

QKZ_NavigatorHndle QKZ_Navigator::getNavigatorHndle(QKZ_VidRdBS* videoStream, QKZ_AudRdBS* audioStream, int mode) {
    // Decided before mode is looked at, so even a mode the switch rejects gives an audio-only
    // navigator here.
    if (!videoStream) return QKZ_NavigatorHndle(new QKZ_CAudOnlyNavigator(audioStream), QKZ_NAV_ANY);
    // Records the caller already had must not count as failures of this build, so the depth is
    // taken before anything is constructed.
    const int depth = qkzErrors().size();
    const bool systems = videoStream->isProgramStream() || videoStream->isTransportStream();
    std::unique_ptr<QKZ_Navigator> navigator;
    QKZ_NavigatorKind kind = QKZ_NAV_ANY;
    switch (mode) {
        case 0:
            // Elementary streams skip the file check through the short circuit. A systems stream
            // that has a valid index file falls past this block to the index navigator, which
            // loads it.
            if (systems && !QKZ_IndexNavigator::findIndexFile(videoStream->getFileName(),
                                                              QKZ_IndexNavigator::getIndexFolder())) {
                navigator = std::make_unique<QKZ_HotNavigator>(videoStream, audioStream);
                kind = QKZ_NAV_HOT;
                // A stream its time stamps cannot number gets the index navigator, which builds
                // and writes the index file for later runs.
                if (qkzErrors().size() == depth + 1 &&
                    qkzErrors().threadStack().back().message ==
                        videoStream->getFileName() + " cannot be navigated by its time stamps.") {
                    // Reached only when exactly one record was added and its text matches: with
                    // depth 2 the stack must hold 3. The text is therefore a contract with the
                    // code that pushes it; if it changed, the record would stay and the check at
                    // the end would return an empty handle. Truncating back to depth lets that
                    // check see only what the index navigator pushes.
                    navigator.reset();
                    qkzErrors().truncate(depth);
                    navigator = std::make_unique<QKZ_IndexNavigator>(videoStream, audioStream);
                    kind = QKZ_NAV_INDEX;
                }
                break;
            }
            navigator = std::make_unique<QKZ_IndexNavigator>(videoStream, audioStream);
            kind = QKZ_NAV_INDEX;
            break;
        case 1:
            navigator = std::make_unique<QKZ_IndexNavigator>(videoStream, audioStream);
            kind = QKZ_NAV_INDEX;
            break;
        case 2:
            if (!systems) {
                QKZ_PUSH_ERROR("Cannot use HotNav on non-systems streams.", "Navigator", "getNavigatorHndle");
                return QKZ_NavigatorHndle();
            }
            navigator = std::make_unique<QKZ_HotNavigator>(videoStream, audioStream);
            kind = QKZ_NAV_HOT;
            break;
        default:
            return QKZ_NavigatorHndle();
    }
    // On failure the unique_ptr still owns the navigator and deletes it on return; otherwise
    // release() passes ownership to the handle, so there is one owner at any time.
    if (!qkzErrors().sizeAtMost(depth)) return QKZ_NavigatorHndle();
    return QKZ_NavigatorHndle(navigator.release(), kind);
}

// A null videoStream does not give an empty handle: the factory then builds an audio-only
// navigator over a null audio stream.
QKZ_NavigatorHndle QKZ_Navigator::getVidNavigatorHndle(QKZ_VidRdBS* videoStream, int mode) {
    return getNavigatorHndle(videoStream, nullptr, mode);
}

QKZ_NavigatorHndle QKZ_Navigator::getAudNavigatorHndle(QKZ_AudRdBS* audioStream, int mode) {
    return getNavigatorHndle(nullptr, audioStream, mode);
}

// ---- audio only ----

QKZ_CAudOnlyNavigator::QKZ_CAudOnlyNavigator(QKZ_AudRdBS* audioStream) : QKZ_Navigator(nullptr, audioStream) {}

QKZ_CAudOnlyNavigator::~QKZ_CAudOnlyNavigator() = default;

QKZ_Offset QKZ_CAudOnlyNavigator::getSequenceLocation(int) { return qkzNullOffset; }
QKZ_Offset QKZ_CAudOnlyNavigator::getGOPLocation(int) { return qkzNullOffset; }
QKZ_Offset QKZ_CAudOnlyNavigator::getPictureLocationByPTS(QKZ_TimeStamp) { return qkzNullOffset; }
QKZ_Offset QKZ_CAudOnlyNavigator::getPictureLocation(int) { return qkzNullOffset; }
const QKZ_Sequence* QKZ_CAudOnlyNavigator::getSequence(int) { return nullptr; }
const QKZ_GOP* QKZ_CAudOnlyNavigator::getGOPPtr(int) { return nullptr; }
const QKZ_GOP* QKZ_CAudOnlyNavigator::getScannedGOP(int) { return nullptr; }
int QKZ_CAudOnlyNavigator::getGOPFrameAtOffset(int64_t) { return -1; }
