#include "decode/mpeg/navigate/NavigatorHndle.h"

#include "kernel/ErrorStack.h"

// ---- video handle ----

QKZ_VidNavHndle::QKZ_VidNavHndle() = default;

QKZ_VidNavHndle::QKZ_VidNavHndle(QKZ_VidNavigator* navigator, QKZ_NavigatorKind navigatorKind)
    : vidNav(navigator), kind(navigatorKind) {
    if (navigator) count = new int(1);
}

QKZ_VidNavHndle::QKZ_VidNavHndle(const QKZ_VidNavHndle& other) : Hndle() {
    if (other.count) {
        count = other.count;
        ++*count;
    }
    vidNav = other.getVidNavigator();
    kind = other.kind;
}

QKZ_VidNavHndle& QKZ_VidNavHndle::operator=(const QKZ_VidNavHndle& other) {
    if (count == other.count) return *this;
    int* taken = other.count;
    QKZ_VidNavigator* navigator = other.getVidNavigator();
    const QKZ_NavigatorKind navigatorKind = other.kind;
    if (taken) ++*taken;
    dropShare();
    count = taken;
    takeVideo(navigator, navigatorKind);
    return *this;
}

QKZ_VidNavHndle::~QKZ_VidNavHndle() {
    if (count && *count == 1 && vidNav) delete vidNav;
    vidNav = nullptr;
}

bool QKZ_VidNavHndle::isValid() const { return getVidNavigator() != nullptr && count != nullptr; }

bool QKZ_VidNavHndle::equals(const QKZ_VidNavHndle& other) const {
    return isValid() && other.isValid() && getVidNavigator() == other.getVidNavigator();
}

QKZ_VidNavigator* QKZ_VidNavHndle::getVidNavigator() const { return vidNav; }

void QKZ_VidNavHndle::deleteNavigator() {
    delete vidNav;
    vidNav = nullptr;
}

void QKZ_VidNavHndle::takeVideo(QKZ_VidNavigator* navigator, QKZ_NavigatorKind navigatorKind) {
    vidNav = navigator;
    kind = navigatorKind;
}

void QKZ_VidNavHndle::dropShare() {
    if (count) {
        if (--*count < 1) {
            deleteNavigator();
            delete count;
        }
        count = nullptr;
    }
    takeVideo(nullptr, QKZ_NAV_ANY);
}

// ---- audio handle ----

QKZ_AudNavHndle::QKZ_AudNavHndle() = default;

QKZ_AudNavHndle::QKZ_AudNavHndle(QKZ_AudNavigator* navigator) : audNav(navigator) {
    if (navigator) count = new int(1);
}

QKZ_AudNavHndle::QKZ_AudNavHndle(const QKZ_AudNavHndle& other) : Hndle() {
    if (other.count) {
        count = other.count;
        ++*count;
    }
    audNav = other.getAudNavigator();
}

QKZ_AudNavHndle& QKZ_AudNavHndle::operator=(const QKZ_AudNavHndle& other) {
    if (count == other.count) return *this;
    int* taken = other.count;
    QKZ_AudNavigator* navigator = other.getAudNavigator();
    if (taken) ++*taken;
    dropShare();
    count = taken;
    takeAudio(navigator);
    return *this;
}

QKZ_AudNavHndle::~QKZ_AudNavHndle() {
    if (count && *count == 1 && audNav) delete audNav;
    audNav = nullptr;
}

bool QKZ_AudNavHndle::isValid() const { return getAudNavigator() != nullptr && count != nullptr; }

bool QKZ_AudNavHndle::equals(const QKZ_AudNavHndle& other) const {
    return isValid() && other.isValid() && getAudNavigator() == other.getAudNavigator();
}

QKZ_AudNavigator* QKZ_AudNavHndle::getAudNavigator() const { return audNav; }

void QKZ_AudNavHndle::deleteNavigator() {
    delete audNav;
    audNav = nullptr;
}

void QKZ_AudNavHndle::takeAudio(QKZ_AudNavigator* navigator) { audNav = navigator; }

void QKZ_AudNavHndle::dropShare() {
    if (count) {
        if (--*count < 1) {
            deleteNavigator();
            delete count;
        }
        count = nullptr;
    }
    takeAudio(nullptr);
}

QKZ_AudNavHndle QKZ_AudNavHndle::create(QKZ_AudRdBS* audioStream) {
    const int depth = qkzErrors().size();
    auto* navigator = new QKZ_AudNavigator(audioStream);
    if (!qkzErrors().sizeAtMost(depth)) {
        delete navigator;
        return QKZ_AudNavHndle();
    }
    return QKZ_AudNavHndle(navigator);
}

// ---- combined handle ----

QKZ_NavigatorHndle::QKZ_NavigatorHndle() = default;

QKZ_NavigatorHndle::QKZ_NavigatorHndle(QKZ_Navigator* navigator, QKZ_NavigatorKind navigatorKind) : nav(navigator) {
    kind = navigatorKind;
    if (navigator) count = new int(1);
}

QKZ_NavigatorHndle::QKZ_NavigatorHndle(const QKZ_NavigatorHndle& other)
    : Hndle(), QKZ_VidNavHndle(), QKZ_AudNavHndle() {
    if (other.QKZ_VidNavHndle::count) {
        count = other.QKZ_VidNavHndle::count;
        ++*count;
    }
    nav = other.nav;
    vidNav = other.vidNav;
    audNav = other.audNav;
    kind = other.kind;
}

QKZ_NavigatorHndle& QKZ_NavigatorHndle::operator=(const QKZ_NavigatorHndle& other) {
    if (count == other.QKZ_VidNavHndle::count) return *this;
    int* taken = other.QKZ_VidNavHndle::count;
    QKZ_Navigator* navigator = other.nav;
    QKZ_VidNavigator* video = other.vidNav;
    QKZ_AudNavigator* audio = other.audNav;
    const QKZ_NavigatorKind navigatorKind = other.kind;
    if (taken) ++*taken;
    QKZ_VidNavHndle::dropShare();
    count = taken;
    nav = navigator;
    vidNav = video;
    audNav = audio;
    kind = navigatorKind;
    return *this;
}

QKZ_NavigatorHndle::~QKZ_NavigatorHndle() {
    if (count && *count == 1) deleteNavigator();
    nav = nullptr;
    vidNav = nullptr;
    audNav = nullptr;
}

bool QKZ_NavigatorHndle::isValid() const {
    return (getVidNavigator() != nullptr || getAudNavigator() != nullptr) && count != nullptr;
}

bool QKZ_NavigatorHndle::equals(const QKZ_NavigatorHndle& other) const {
    return isValid() && other.isValid() && nav == other.nav && getVidNavigator() == other.getVidNavigator() &&
           getAudNavigator() == other.getAudNavigator();
}

QKZ_Offset QKZ_NavigatorHndle::getAudioLocation(QKZ_TimeStamp pts) const {
    QKZ_AudNavigator* audio = getAudNavigator();
    return audio ? audio->getAudioLocation(pts) : qkzNullOffset;
}

QKZ_VidNavigator* QKZ_NavigatorHndle::getVidNavigator() const { return nav ? nav : vidNav; }

QKZ_AudNavigator* QKZ_NavigatorHndle::getAudNavigator() const { return nav ? nav : audNav; }

void QKZ_NavigatorHndle::deleteNavigator() {
    if (nav)
        delete static_cast<QKZ_VidNavigator*>(nav);
    else if (vidNav)
        delete vidNav;
    else if (audNav)
        delete audNav;
    nav = nullptr;
    vidNav = nullptr;
    audNav = nullptr;
}

void QKZ_NavigatorHndle::takeVideo(QKZ_VidNavigator* navigator, QKZ_NavigatorKind navigatorKind) {
    nav = dynamic_cast<QKZ_Navigator*>(navigator);
    vidNav = nav ? nullptr : navigator;
    audNav = nullptr;
    kind = navigatorKind;
}

void QKZ_NavigatorHndle::takeAudio(QKZ_AudNavigator* navigator) {
    nav = dynamic_cast<QKZ_Navigator*>(navigator);
    audNav = nav ? nullptr : navigator;
    vidNav = nullptr;
    kind = QKZ_NAV_ANY;
}
