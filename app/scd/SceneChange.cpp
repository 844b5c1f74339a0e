#include "app/scd/SceneChange.h"

#include "app/scd/FrameList.h"
#include "app/scd/MpegAnalyzer.h"
#include "app/scd/VideoSegment.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/TempFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qkz_scd {

bool replaceFile(const std::string& path, const std::string& text) {
    if (path.empty()) return false;
    // A link is written through: the file it points to is replaced, the link stays.
    const std::string target = qkz::outputTarget(path);
    struct stat st;
    const int mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int>(st.st_mode & 07777) : -1;
    std::string temporary;
    const int fd = qkz::createTemporaryBeside(target, temporary, mode);
    if (fd < 0) return false;
    bool ok = true;
    const char* data = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        qkz::discardTemporary(temporary);
        return false;
    }
    return qkz::commitTemporary(temporary, target);
}

int32_t firstRepeatedField(QKZ_VidBSDecoder& decoder, int32_t through, int64_t& position) {
    position = -1;
    QKZ_Picture* picture = nullptr;
    for (int32_t frame = 0; frame <= through; ++frame) {
        QKZ_ErrorMark mark;
        // Sequential steps continue the stream where the last header ended; after a frame that
        // could not be given the next is looked up afresh.
        picture = picture != nullptr && decoder.getCurrent() == frame - 1 ? decoder.getNextPicture(1, true)
                                                                         : decoder.getPicture(frame, true);
        if (mark.failed()) mark.discard();
        if (picture == nullptr) continue;
        if (picture->hasFlag(QKZ_Picture::kRepeatFirstField)) {
            position = picture->offset.position();
            return frame;
        }
    }
    return -1;
}

}  // namespace qkz_scd

int32_t runSceneChange(const QKZ_SceneChangeSettings& settings) {
    if (!settings.hasEntry) return 0;
    // Refused option values stop the task before anything is read or written.
    if (!qkzErrors().empty()) return 1;
    QKZ_ErrorMark mark;
    auto video = std::make_unique<QKZ_VidRdBS>(settings.source, -0xE0);
    if (mark.failed()) return 1;
    // This stream and navigator only convert the entry's time codes; the analyzer opens its own.
    QKZ_NavigatorHndle navigator = QKZ_Navigator::getVidNavigatorHndle(video.get(), 0);
    if (mark.failed() || !navigator.isValid()) return 1;
    QKZ_MpegAnalyzer analyzer(settings.source);
    if (mark.failed()) return 1;
    const bool distanceFirst = settings.firstCulling == 0;
    if (distanceFirst) {
        analyzer.setParameter(kQkzParamMinDistance, settings.minDistance);
        analyzer.setParameter(kQkzParamMaxDistance, settings.maxDistance);
        analyzer.setParameter(kQkzParamBlackThreshold, settings.removeBlack);
    } else {
        analyzer.setParameter(kQkzParamBlackThreshold, settings.removeBlack);
        analyzer.setParameter(kQkzParamMinDistance, settings.minDistance);
        analyzer.setParameter(kQkzParamMaxDistance, settings.maxDistance);
    }
    if (mark.failed()) return 1;

    const int32_t last = analyzer.lastFrame();
    QKZ_Clip clip;
    clip.start = settings.in ? navigator.relativeFrame(*settings.in) : 0;
    clip.end = settings.out ? navigator.relativeFrame(*settings.out) - 1 : last;
    // A range that starts after the last frame has nothing to analyse, whatever its OUT; a list
    // of "clip start" alone would read as a clip without cuts. (OUT at or before an IN inside
    // the source is the empty clip, listed as its start.)
    if (settings.in && last >= 0 && clip.start > last) {
        QKZ_PUSH_ERROR(std::string("IN time ") + settings.in->toString() + " lies past the end of " + settings.source +
                           ", which holds " + std::to_string(int64_t(last) + 1) + " frames.",
                       "SceneChange", "runSceneChange");
        return 1;
    }
    // A default OUT is the end of the time line, which a source with repeated fields does not
    // fill with pictures: the end never passes the last frame.
    // An OUT given past the last frame: the frames there are are analysed, and the run says
    // how many fewer than asked.
    const int64_t askedFrames = settings.out && clip.end > last ? int64_t(clip.end) - clip.start + 1 : -1;
    if (clip.end > last) clip.end = last;

    // Frame n is the n-th picture, shown n periods after the first only while no picture before
    // it repeats a field: past such a picture a time code names a picture other than the one
    // on screen then, so the user's IN and OUT cannot be placed, as in a cut by time code.
    // IN needs the pictures before it, OUT (excluded) those up to the clip's end.
    int32_t through = -1;
    if (settings.in) through = clip.start - 1;
    if (settings.out) through = std::max(through, clip.end);
    through = std::min(through, last);
    if (through >= 0) {
        QKZ_VidBSDecoder headers(video.get(), navigator, 10);
        int64_t position = -1;
        const int32_t repeated = qkz_scd::firstRepeatedField(headers, through, position);
        if (mark.failed()) return 1;
        if (repeated >= 0) {
            QKZ_PUSH_ERROR_DETAIL(video->getFileName() +
                                      " repeats fields (3:2 pulldown); its pictures do not last one frame period "
                                      "each, so neither a frame number nor a time names the picture shown there: it cannot be cut.",
                                  "repeat_first_field is set on frame " + std::to_string(repeated) + " near byte " +
                                      std::to_string(position) + ".",
                                  "SceneChange", "runSceneChange");
            return 1;
        }
    }

    ProgressCallback callback = settings.verbose ? settings.progress : nullptr;
    void* argument = settings.progressArgument;
    if (settings.verbose && settings.showStage) settings.showStage(argument, "Vantro: ... analyzing video");
    // An empty clip (OUT at or before IN) is not analysed: an end of -1 would mean "to the end".
    if (clip.end >= clip.start) analyzer.detect(clip, kQkzDetectCuts, callback, argument);

    QKZ_FrameList list;
    if (settings.verbose && settings.showStage) settings.showStage(argument, "Vantro: ... culling frames");
    analyzer.cullFrames(clip, list, callback, argument);

    // A failed run writes its list (bad frames marked) only where no list was: an existing
    // one is kept as it was.
    struct stat existing;
    if (mark.failed() && ::lstat(settings.destination.c_str(), &existing) == 0) return 1;
    std::ostringstream text;
    list.write(text);
    if (!qkz_scd::replaceFile(settings.destination, text.str())) {
        QKZ_PUSH_ERROR("Cannot open destination file " + settings.destination + ".  Please check pathname.",
                       "SceneChange", "runSceneChange");
    }
    if (mark.failed()) return 1;
    if (askedFrames >= 0) {
        std::cerr << "Warning: the output is shorter than asked: " << askedFrames << " pictures asked, "
                  << std::max<int64_t>(0, int64_t(clip.end) - clip.start + 1) << " analysed." << std::endl;
        return 2;
    }
    return 0;
}
