// The audio half of every navigator: where the audio frame that plays at a presentation time
// stamp begins. It is the second base of QKZ_Navigator and can also be built alone
// (QKZ_AudNavHndle::create) for the audio sources.
//
// This class holds the half's interface and state; its initialisation from an audio stream and
// its search by time stamp are not built yet: a stream given to it stays unused and every
// lookup answers the null offset.
#pragma once

#include "decode/mpeg/audio/AudRdBS.h"
#include "kernel/Offset.h"
#include "kernel/TimeStamp.h"

#include <memory>
#include <mutex>

class QKZ_AudNavigator {
public:
    // An audio bit stream (kept by the caller) or null.
    explicit QKZ_AudNavigator(QKZ_AudRdBS* audioStream);
    virtual ~QKZ_AudNavigator();
    QKZ_AudNavigator(const QKZ_AudNavigator&) = delete;
    QKZ_AudNavigator& operator=(const QKZ_AudNavigator&) = delete;

    // Location of the header of the audio frame that plays at the time stamp; the null offset
    // when there is none (and without an audio stream).
    virtual QKZ_Offset getAudioLocation(QKZ_TimeStamp pts);

protected:
    // The half's own audio stream over the same source; null without audio.
    std::unique_ptr<QKZ_AudRdBS> audioStream;
    QKZ_TimeStamp audioFirstPTS;
    std::mutex audioMutex;
};
