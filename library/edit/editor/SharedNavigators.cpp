#include "edit/editor/SharedNavigators.h"

#include "decode/mpeg/navigate/HotNavigator.h"
#include "edit/video/FrmAccVidSegSrc.h"
#include "edit/video/VideoSegmentSrc.h"

namespace qkz_editor {

namespace {

// A navigator a failed check turned away answers nothing more; a segment after it makes its own.
bool turnedAway(const QKZ_VidNavHndle& navigator) {
    auto* hot = dynamic_cast<const QKZ_HotNavigator*>(navigator.getVidNavigator());
    return hot && hot->isBroken();
}

}  // namespace

void SharedNavigators::lend(QKZ_VideoSegmentSrc& source) {
    if (source.openName.empty() || source.navigator.isValid()) return;
    auto it = byFile.find(source.openName);
    if (it == byFile.end()) return;
    if (turnedAway(it->second)) {
        byFile.erase(it);
        return;
    }
    source.navigator = it->second;
}

void SharedNavigators::keep(const QKZ_VideoSegmentSrc& source) {
    if (source.openName.empty() || byFile.count(source.openName)) return;
    QKZ_VidNavHndle made = source.navigator;
    if (!made.isValid())
        if (auto* cut = dynamic_cast<const QKZ_FrmAccVidSegSrc*>(&source); cut && cut->decoder)
            made = cut->decoder->getNavigator();
    if (!made.isValid() || turnedAway(made)) return;
    byFile.emplace(source.openName, made);
}

}  // namespace qkz_editor
