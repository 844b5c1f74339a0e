#include "edit/editor/SharedNavigators.h"

#include "decode/mpeg/navigate/VidNavigator.h"
#include "edit/video/VideoSegmentSrc.h"

namespace qkz_editor {

namespace {

// A navigator a failed check turned away answers nothing more; a segment after it makes its own.
bool turnedAway(const QKZ_VidNavHndle& navigator) {
    const QKZ_VidNavigator* held = navigator.getVidNavigator();
    return held && held->isBroken();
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
    const QKZ_VidNavHndle made = source.fileNavigator();
    if (!made.isValid() || turnedAway(made)) return;
    byFile.emplace(source.openName, made);
}

}  // namespace qkz_editor
