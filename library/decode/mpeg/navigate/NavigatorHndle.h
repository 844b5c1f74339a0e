// Counted handles on navigators: QKZ_VidNavHndle sees a navigator's video half,
// QKZ_AudNavHndle its audio half, QKZ_NavigatorHndle both at once. The three share one Hndle
// part, so a combined handle and the video and audio handles made from it (by copy
// construction or assignment) share one count; the handle that gives up the last share deletes
// the navigator once, through the virtual destructor of the half it sees.
//
// The combined handle keeps the one QKZ_Navigator pointer and derives both views from it, so
// no assignment leaves one view stale. Assigning a plain video or audio handle into a combined
// one (through a base reference) takes that handle's navigator; a half that is not part of a
// QKZ_Navigator is kept as that view alone.
//
// Counts are plain: a handle and its copies belong to one thread at a time.
#pragma once

#include "decode/mpeg/navigate/Navigator.h"
#include "kernel/Handle.h"
#include "kernel/Offset.h"
#include "kernel/TimeCode.h"
#include "kernel/TimeStamp.h"

class QKZ_VidNavHndle : public virtual Hndle {
public:
    // Empty: no navigator, no count, kind Any.
    QKZ_VidNavHndle();
    // A new count of 1 on a navigator the handle takes over (null gives an empty handle).
    QKZ_VidNavHndle(QKZ_VidNavigator* navigator, QKZ_NavigatorKind kind);
    // Shares the other's count and navigator (also from the video half of a combined handle).
    QKZ_VidNavHndle(const QKZ_VidNavHndle& other);
    // Nothing happens when both already share one count. Otherwise the other's share is
    // taken and this handle's old share given up, deleting its navigator when it was the last.
    QKZ_VidNavHndle& operator=(const QKZ_VidNavHndle& other);
    ~QKZ_VidNavHndle() override;

    // A navigator and a count.
    bool isValid() const override;
    // Both valid and on the same video half.
    virtual bool equals(const QKZ_VidNavHndle& other) const;

    virtual QKZ_VidNavigator* getVidNavigator() const;
    QKZ_VidNavigator* operator->() const { return getVidNavigator(); }
    QKZ_NavigatorKind getKind() const { return kind; }
    // Frame number of a time code counted from the stream's first GOP: its toFrames at the
    // navigator's frame rate minus that of the first GOP header's time code (negative before
    // it). 0 for an empty handle or a navigator without video.
    int relativeFrame(const TimeCode& timeCode) const;

protected:
    // Takes another handle's view after its share was taken over.
    virtual void takeVideo(QKZ_VidNavigator* navigator, QKZ_NavigatorKind navigatorKind);

    QKZ_VidNavigator* vidNav = nullptr;
    QKZ_NavigatorKind kind = QKZ_NAV_ANY;
};

class QKZ_AudNavHndle : public virtual Hndle {
public:
    QKZ_AudNavHndle();
    // A new count of 1 on a navigator the handle takes over (null gives an empty handle).
    explicit QKZ_AudNavHndle(QKZ_AudNavigator* navigator);
    QKZ_AudNavHndle(const QKZ_AudNavHndle& other);
    QKZ_AudNavHndle& operator=(const QKZ_AudNavHndle& other);
    ~QKZ_AudNavHndle() override;

    bool isValid() const override;
    virtual bool equals(const QKZ_AudNavHndle& other) const;

    virtual QKZ_AudNavigator* getAudNavigator() const;
    QKZ_AudNavigator* operator->() const { return getAudNavigator(); }

    // A lone audio navigator over the stream (kept by the caller) with a new count of 1; when
    // building it pushed records, it is deleted and an empty handle returned (the records stay).
    static QKZ_AudNavHndle create(QKZ_AudRdBS* audioStream);

protected:
    virtual void takeAudio(QKZ_AudNavigator* navigator);

    QKZ_AudNavigator* audNav = nullptr;
};

class QKZ_NavigatorHndle : public QKZ_VidNavHndle, public QKZ_AudNavHndle {
public:
    QKZ_NavigatorHndle();
    // A new count of 1 on a navigator the handle takes over (null gives an empty handle).
    QKZ_NavigatorHndle(QKZ_Navigator* navigator, QKZ_NavigatorKind kind);
    QKZ_NavigatorHndle(const QKZ_NavigatorHndle& other);
    QKZ_NavigatorHndle& operator=(const QKZ_NavigatorHndle& other);
    ~QKZ_NavigatorHndle() override;

    // Either view and a count (an audio-only navigator of kind Any is valid).
    bool isValid() const override;
    // Both valid and on the same navigator.
    virtual bool equals(const QKZ_NavigatorHndle& other) const;
    using QKZ_VidNavHndle::equals;
    using QKZ_AudNavHndle::equals;
    // The audio half's answer; the null offset for an empty handle.
    virtual QKZ_Offset getAudioLocation(QKZ_TimeStamp pts) const;

    QKZ_VidNavigator* getVidNavigator() const override;
    QKZ_AudNavigator* getAudNavigator() const override;
    // Null when empty (or when it holds a lone half, see above).
    QKZ_Navigator* getNavigator() const { return nav; }
    QKZ_Navigator* operator->() const { return nav; }

protected:
    void takeVideo(QKZ_VidNavigator* navigator, QKZ_NavigatorKind navigatorKind) override;
    void takeAudio(QKZ_AudNavigator* navigator) override;

    QKZ_Navigator* nav = nullptr;
};
