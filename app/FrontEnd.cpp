#include "app/FrontEnd.h"

#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "kernel/ErrorStack.h"

#include <iostream>
#include <string>

std::ostream& QKZ_FrontEnd::logStream() {
    return log != nullptr ? *log : std::cout;
}

QKZ_FrontEnd& frontEnd() {
    static QKZ_FrontEnd state;
    return state;
}

namespace {

// Replaces cut `index` by a cut of the same file, mode, rate record and record IN with the given
// IN and OUT texts (an empty OUT: the file's end); see cutToFileEnd.
bool recut(QKZ_EDL& list, int index, const std::string& inText, const std::string& outText) {
    const QKZ_EDLEntry* entry = list.getEntry(index);
    if (entry == nullptr || entry->getKind() != QKZ_ENTRY_CUT) return false;
    QKZ_ErrorMark mark;
    const QKZ_TCFrameRate* rate = entry->tcFrameRate.kind == 1 ? &entry->tcFrameRate : nullptr;
    QKZ_CutEntry whole(entry->fileName, entry->mode, inText, outText, entry->recInText, entry->recOutText,
                       entry->facts.get(), rate);
    if (mark.failed() || !whole.facts || whole.facts->notOpen) {
        mark.discard();
        return false;
    }
    // Named as the entry was, so that the task opens the file by the same name.
    whole.fileName = entry->fileName;
    // Record times keep their IN and span the shorter range, as the list's checks ask.
    const float listRate = list.getFrameRate();
    if (whole.hasRecordTimes && whole.timesResolved && listRate > 0.0f) {
        const int length = whole.srcOut.toFrames(listRate) - whole.srcIn.toFrames(listRate);
        whole.recOut.fromFrames(whole.recIn.toFrames(listRate) + length, listRate, whole.recIn.isDropFrame());
        whole.recOutText = whole.recOut.toString();
    }
    list.removeEntryBySerial(entry->serial);
    list.insertAt(index, whole);
    return true;
}

}  // namespace

bool qkz_front::cutToFileEnd(QKZ_EDL& list, int index) {
    const QKZ_EDLEntry* entry = list.getEntry(index);
    return entry != nullptr && recut(list, index, entry->srcInText, std::string());
}

bool qkz_front::cutFromFrame(QKZ_EDL& list, int index, int frame) {
    const QKZ_EDLEntry* entry = list.getEntry(index);
    return entry != nullptr && recut(list, index, std::to_string(frame), entry->srcOutText);
}
