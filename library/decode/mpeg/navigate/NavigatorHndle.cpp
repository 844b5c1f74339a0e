/*
 * Implements the counted handles through which a navigator is held: one for its video half, one
 * for its audio half and one for both. The combined handle keeps either the whole object in nav or
 * separate half pointers, and its getters prefer nav. Assignment copies what it needs from the
 * other handle, lets the base exchange the shares, and only then installs the new pointers. Those
 * pointers may be used only while the handle holds its share.
 */
#include "decode/mpeg/navigate/NavigatorHndle.h"

#include "kernel/ErrorStack.h"

#include <memory>

// The handles count through the one control block of their shared Hndle base, which deletes
// the navigator with the last share (the whole combined navigator when one was given); the
// typed pointers here are only views of it.

// ---- video handle ----

QKZ_VidNavHndle::QKZ_VidNavHndle() = default;

QKZ_VidNavHndle::QKZ_VidNavHndle(QKZ_VidNavigator* navigator, QKZ_NavigatorKind navigatorKind)
    : vidNav(navigator), kind(navigatorKind) {
    adopt(navigator);
}

QKZ_VidNavHndle::QKZ_VidNavHndle(const QKZ_VidNavHndle& other)
    : Hndle(other), vidNav(other.getVidNavigator()), kind(other.kind) {}

QKZ_VidNavHndle& QKZ_VidNavHndle::operator=(const QKZ_VidNavHndle& other) {
    // Equal counts mean self-assignment, handles that already share one navigator, or two handles
    // without a count; no share has to move.
    if (count == other.count) return *this;
    // Both values are read before the base assignment, because that can drop the last share of the
    // old navigator and delete it. From then until takeVideo, vidNav may point at a deleted
    // object, so nothing may use it in between.
    QKZ_VidNavigator* navigator = other.getVidNavigator();
    const QKZ_NavigatorKind navigatorKind = other.kind;
    Hndle::operator=(other);
    takeVideo(navigator, navigatorKind);
    return *this;
}

// Only the view is cleared here. The share is given back by the Hndle base, whose destructor runs
// after this body.
QKZ_VidNavHndle::~QKZ_VidNavHndle() { vidNav = nullptr; }

bool QKZ_VidNavHndle::isValid() const { return getVidNavigator() != nullptr && count != nullptr; }

// Two empty handles are not equal, since both sides must be valid. The kind is not compared.
bool QKZ_VidNavHndle::equals(const QKZ_VidNavHndle& other) const {
    return isValid() && other.isValid() && getVidNavigator() == other.getVidNavigator();
}

QKZ_VidNavigator* QKZ_VidNavHndle::getVidNavigator() const { return vidNav; }

void QKZ_VidNavHndle::takeVideo(QKZ_VidNavigator* navigator, QKZ_NavigatorKind navigatorKind) {
    vidNav = navigator;
    kind = navigatorKind;
}

// ---- audio handle ----

QKZ_AudNavHndle::QKZ_AudNavHndle() = default;

QKZ_AudNavHndle::QKZ_AudNavHndle(QKZ_AudNavigator* navigator) : audNav(navigator) { adopt(navigator); }

QKZ_AudNavHndle::QKZ_AudNavHndle(const QKZ_AudNavHndle& other) : Hndle(other), audNav(other.getAudNavigator()) {}

QKZ_AudNavHndle& QKZ_AudNavHndle::operator=(const QKZ_AudNavHndle& other) {
    if (count == other.count) return *this;
    QKZ_AudNavigator* navigator = other.getAudNavigator();
    Hndle::operator=(other);
    takeAudio(navigator);
    return *this;
}

QKZ_AudNavHndle::~QKZ_AudNavHndle() { audNav = nullptr; }

bool QKZ_AudNavHndle::isValid() const { return getAudNavigator() != nullptr && count != nullptr; }

bool QKZ_AudNavHndle::equals(const QKZ_AudNavHndle& other) const {
    return isValid() && other.isValid() && getAudNavigator() == other.getAudNavigator();
}

QKZ_AudNavigator* QKZ_AudNavHndle::getAudNavigator() const { return audNav; }

void QKZ_AudNavHndle::takeAudio(QKZ_AudNavigator* navigator) { audNav = navigator; }

QKZ_AudNavHndle QKZ_AudNavHndle::create(QKZ_AudRdBS* audioStream) {
    // The mark has to be set before the navigator is built, so that failed() judges this
    // construction. On failure the unique_ptr deletes the navigator and the caller gets an empty
    // handle.
    QKZ_ErrorMark mark;
    auto navigator = std::make_unique<QKZ_AudNavigator>(audioStream);
    if (mark.failed()) return QKZ_AudNavHndle();
    return QKZ_AudNavHndle(navigator.release());
}

// ---- combined handle ----

QKZ_NavigatorHndle::QKZ_NavigatorHndle() = default;

// kind belongs to the video handle base, so it is assigned in the body and cannot stand in the
// initializer list. The navigator is adopted once, for both halves.
QKZ_NavigatorHndle::QKZ_NavigatorHndle(QKZ_Navigator* navigator, QKZ_NavigatorKind navigatorKind) : nav(navigator) {
    kind = navigatorKind;
    adopt(navigator);
}

// The shared Hndle base is initialized here, by the most derived class, and takes the one new
// share. The two typed bases start empty and their fields are copied below, which keeps the split
// between nav and the half pointers as it is in other.
QKZ_NavigatorHndle::QKZ_NavigatorHndle(const QKZ_NavigatorHndle& other)
    : Hndle(other), QKZ_VidNavHndle(), QKZ_AudNavHndle() {
    nav = other.nav;
    vidNav = other.vidNav;
    audNav = other.audNav;
    kind = other.kind;
}

QKZ_NavigatorHndle& QKZ_NavigatorHndle::operator=(const QKZ_NavigatorHndle& other) {
    if (count == other.QKZ_VidNavHndle::count) return *this;
    QKZ_Navigator* navigator = other.nav;
    QKZ_VidNavigator* video = other.vidNav;
    QKZ_AudNavigator* audio = other.audNav;
    const QKZ_NavigatorKind navigatorKind = other.kind;
    Hndle::operator=(other);
    nav = navigator;
    vidNav = video;
    audNav = audio;
    kind = navigatorKind;
    return *this;
}

QKZ_NavigatorHndle::~QKZ_NavigatorHndle() {
    nav = nullptr;
    vidNav = nullptr;
    audNav = nullptr;
}

bool QKZ_NavigatorHndle::isValid() const {
    return (getVidNavigator() != nullptr || getAudNavigator() != nullptr) && count != nullptr;
}

// nav is compared as well, so a handle that knows the whole navigator differs from one that holds
// only its halves.
bool QKZ_NavigatorHndle::equals(const QKZ_NavigatorHndle& other) const {
    return isValid() && other.isValid() && nav == other.nav && getVidNavigator() == other.getVidNavigator() &&
           getAudNavigator() == other.getAudNavigator();
}

QKZ_Offset QKZ_NavigatorHndle::getAudioLocation(QKZ_TimeStamp pts) const {
    QKZ_AudNavigator* audio = getAudNavigator();
    return audio ? audio->getAudioLocation(pts) : qkzNullOffset;
}

// nav converts implicitly to its video base, which adjusts the address where needed; the two
// halves of one navigator lie at different addresses, so a raw pointer cast would not do.
QKZ_VidNavigator* QKZ_NavigatorHndle::getVidNavigator() const { return nav ? nav : vidNav; }

QKZ_AudNavigator* QKZ_NavigatorHndle::getAudNavigator() const { return nav ? nav : audNav; }

void QKZ_NavigatorHndle::takeVideo(QKZ_VidNavigator* navigator, QKZ_NavigatorKind navigatorKind) {
    // The cast recovers the whole navigator when the video half belongs to one, which makes its
    // audio half reachable too. It inspects the live object, so the share must be held already;
    // null gives null and leaves all three pointers empty.
    nav = dynamic_cast<QKZ_Navigator*>(navigator);
    vidNav = nav ? nullptr : navigator;
    // An audio pointer left from before would belong to the navigator this handle has just given
    // up.
    audNav = nullptr;
    kind = navigatorKind;
}

void QKZ_NavigatorHndle::takeAudio(QKZ_AudNavigator* navigator) {
    nav = dynamic_cast<QKZ_Navigator*>(navigator);
    audNav = nav ? nullptr : navigator;
    vidNav = nullptr;
    // An audio handle carries no kind, so Any is recorded even when the cast finds a whole
    // navigator.
    kind = QKZ_NAV_ANY;
}

int QKZ_VidNavHndle::relativeFrame(const TimeCode& timeCode) const
{
    const QKZ_VidNavigator* navigator = getVidNavigator();
    if (navigator == nullptr || !navigator->hasVideo())
        return 0;
    const float rate = navigator->getFrameRate();
    // Both time codes are converted at the same rate and then subtracted: at 25 frames a second, a
    // code 1 second and 5 frames after that of the first GOP gives 30. An earlier code gives a
    // negative result, and 0 also stands for a handle without video.
    return timeCode.toFrames(rate) - navigator->getGOP0TimeCode().toFrames(rate);
}
