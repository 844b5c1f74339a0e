#include "app/Dump.h"

#include "app/FrontEnd.h"
#include "app/Tasks.h"
#include "app/Vantro.h"
#include "app/scd/SceneChange.h"
#include "decode/image/DisplayImage.h"
#include "decode/image/ImgFileReader.h"
#include "decode/image/YbrImage.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/navigate/VidNavigator.h"
#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/video/LeadingPictures.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VidInfo.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "edit/edl/FileInfo.h"
#include "kernel/ErrorStack.h"
#include "kernel/TempFiles.h"
#include "kernel/FileUtil.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qkz_dump {

bool isImagePattern(const std::string& pattern) {
    std::string folder, name;
    splitPath(pattern, folder, name);
    if (qkz::checkNumberPattern(pattern) < 0) return false;
    // A conversion in a folder would scatter the images over folders nobody made.
    return folder.empty() || qkz::checkNumberPattern(folder) == 0;
}

std::string patternMessage(const std::string& pattern) {
    return "Syntax error: destination name " + pattern +
           " is not a valid image name pattern (one integer conversion such as %02d in the file name; %% for a "
           "percent sign).";
}

}  // namespace qkz_dump

namespace {

const char kClass[] = "Dump";
const char kOperation[] = "runDump";

class Dumper {
public:
    explicit Dumper(QKZ_FrontEnd& fe) : fe(fe), settings(fe.settings) {
        inputs.push_back(fe.sourceName);
        QKZ_EDL& list = qkzEDL();
        for (int i = 0; i < list.getNumEntries(); ++i) {
            QKZ_EDLEntry* entry = list.getEntry(i);
            if (entry == nullptr) continue;
            addInput(entry->fileName);
            if (entry->facts) addInput(entry->facts->resolvedName);
        }
    }

    // False ends the task (the reason is on the error stack).
    bool dumpMpeg(const QKZ_EDLEntry& entry);
    bool dumpStill(const QKZ_EDLEntry& entry);
    // False with a record when the entry asks for a frame of its file that does not decode.
    bool framesDecode(const QKZ_EDLEntry& entry);
    // False with a record when a frame the entry asks for (first up to end, excluded) is a B
    // picture shown before the I picture of a GOP whose link a splice broke.
    bool brokenLinkFramesAbsent(int first, int end, const std::string& fileName);
    // Closes the MPEG file kept open for the next entry.
    void closeMpeg();
    // How many images the list asks for, counted up to limit (enough to know whether a name
    // without a number would be written twice).
    int64_t plannedImages(int64_t limit) const;

private:
    // A list of /frame entries names one file many times; each image name is checked once
    // against every distinct input.
    void addInput(const std::string& name) {
        if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) inputs.push_back(name);
    }
    // The next image's name, counted; false with a record when it cannot be formed or names an
    // input.
    bool nextName(std::string& name);
    // Writes through a temporary name in the image's folder, renamed on success.
    bool save(const QKZ_RGBImage& image, const std::string& name);

    QKZ_FrontEnd& fe;
    CommandLineSettings& settings;
    bool openMpeg(const std::string& fileName);
    // False with a record when a picture among frames 0..through repeats a field.
    bool timeCodesHold(int32_t through, const std::string& fileName);
    // The last frame whose picture must not repeat a field for the entry's time codes to stand
    // on the open file (-1: none).
    int32_t placedThrough(const QKZ_EDLEntry& entry);

    std::vector<std::string> inputs;
    int counter = 0;
    // The MPEG file of the last entry; destroyed decoders first, stream last.
    std::string openName;
    std::unique_ptr<QKZ_VidRdBS> stream;
    QKZ_NavigatorHndle navigator;
    std::unique_ptr<QKZ_VidBSDecoder> decoder;
    // What the open file's picture headers told: frames 0..checkedThrough were read, and the
    // first of them that repeats a field (-1: none).
    int32_t checkedThrough = -1;
    int32_t repeatedFrame = -1;
    int64_t repeatedPosition = -1;
    // Frames 0 up to this less one of the open file do not decode (-1: not looked at yet).
    int undecodable = -1;
    // The frames the entry asks for: from first up to end (excluded), settings.frameIncrement
    // apart.
    void entryFrames(const QKZ_EDLEntry& entry, int& first, int& end);
};

// The file an entry names, as its facts resolved it.
std::string sourceName(const QKZ_EDLEntry& entry) {
    return entry.facts && !entry.facts->resolvedName.empty() ? entry.facts->resolvedName : entry.fileName;
}

bool Dumper::nextName(std::string& name) {
    if (!qkz::formatNumberPattern(fe.destinationName, counter, name)) {
        QKZ_PUSH_ERROR(qkz_dump::patternMessage(fe.destinationName), kClass, kOperation);
        return false;
    }
    ++counter;
    for (const std::string& input : inputs) {
        if (name == input || qkz_front::sameFile(name, input)) {
            QKZ_PUSH_ERROR("Syntax error: source and destination files cannot be the same.", kClass, kOperation);
            return false;
        }
    }
    return true;
}

bool Dumper::save(const QKZ_RGBImage& image, const std::string& name) {
    // A link is written through: the image replaces the file it points to, the link stays.
    const std::string target = qkz::outputTarget(name);
    std::string temporary;
    int fd = qkz::createTemporaryBeside(target, temporary);
    if (fd < 0) {
        QKZ_PUSH_ERROR("Cannot write image file " + name + ".", kClass, kOperation);
        return false;
    }
    ::close(fd);
    int result = -1;
    switch (fe.imageKind) {
    case QKZ_IMAGE_JPEG: result = image.saveToJPEG(temporary); break;
    case QKZ_IMAGE_TIFF: result = image.saveToTiff(temporary); break;
    default: result = image.saveToBMP(temporary); break;
    }
    if (result != 0) {
        qkz::discardTemporary(temporary);
        return false;
    }
    if (!qkz::commitTemporary(temporary, target)) {
        QKZ_PUSH_ERROR("Cannot write image file " + name + ".", kClass, kOperation);
        return false;
    }
    return true;
}

bool Dumper::openMpeg(const std::string& fileName) {
    if (decoder && openName == fileName) return true;
    closeMpeg();
    stream = std::make_unique<QKZ_VidRdBS>(fileName, QKZ_STREAM_VIDEO);
    if (!qkzErrors().empty()) return false;
    navigator = QKZ_Navigator::getVidNavigatorHndle(stream.get(), 0);
    if (!qkzErrors().empty()) return false;
    decoder = std::make_unique<QKZ_VidBSDecoder>(stream.get(), navigator, 10);
    if (!qkzErrors().empty()) return false;
    decoder->useDisplaySize = !settings.ignoreAspectRatio;
    decoder->fieldMode = 1;
    openName = fileName;
    checkedThrough = -1;
    repeatedFrame = -1;
    undecodable = -1;
    return true;
}

void Dumper::entryFrames(const QKZ_EDLEntry& entry, int& first, int& end) {
    first = navigator.relativeFrame(entry.srcIn);
    end = first + 1;
    if (settings.frameIncrement != 1) end = navigator.relativeFrame(entry.srcOut);
}

bool Dumper::framesDecode(const QKZ_EDLEntry& entry) {
    if (!qkzErrors().empty()) return false;
    const std::string fileName = sourceName(entry);
    if (!openMpeg(fileName)) return false;
    if (undecodable < 0) undecodable = qkz_video::undecodableLeadingFrames(*stream);
    int first = 0, end = 0;
    entryFrames(entry, first, end);
    // Frames before the file's first are refused where they are decoded.
    if (settings.frameIncrement < 1 || first < 0 || end <= first) return true;
    if (undecodable > 0 && first < undecodable) {
        QKZ_PUSH_ERROR("Cannot dump frame " + std::to_string(first) + " of " + fileName + ": the file begins with " +
                           qkz_video::leadingFramesText(undecodable) +
                           " whose references lie before the file's start, so they do not decode; the first picture "
                           "that decodes is frame " + std::to_string(undecodable) + ". Nothing was written.",
                       kClass, kOperation);
        return false;
    }
    return brokenLinkFramesAbsent(first, end, fileName);
}

bool Dumper::brokenLinkFramesAbsent(int first, int end, const std::string& fileName) {
    QKZ_VidNavigator* nav = navigator.getVidNavigator();
    if (nav == nullptr) return true;
    end = std::min(end, nav->getLastFrame() + 1);
    int checkedGOP = -1;
    for (int frame = first; frame < end; frame += settings.frameIncrement) {
        const QKZ_GOP* gop = nav->getScannedGOP(frame);
        if (gop == nullptr || gop->number <= 0 || gop->offset.isNull() || gop->number == checkedGOP) continue;
        checkedGOP = gop->number;
        const int count = qkz_video::brokenLinkLeadingFrames(*stream, gop->offset);
        if (count <= 0 || frame >= gop->number + count) continue;
        QKZ_PUSH_ERROR("Cannot dump frame " + std::to_string(frame) + " of " + fileName + ": " +
                           qkz_video::leadingFramesText(count, gop->number) +
                           " after a broken link have no references in the file, so they do not decode; the next "
                           "picture that decodes is frame " + std::to_string(gop->number + count) +
                           ". Nothing was written.",
                       kClass, kOperation);
        return false;
    }
    return true;
}

int32_t Dumper::placedThrough(const QKZ_EDLEntry& entry) {
    // IN needs the pictures before it; OUT (excluded) those below it, and only bounds a range.
    int32_t through = -1;
    if (!entry.srcInText.empty()) through = navigator.relativeFrame(entry.srcIn) - 1;
    if (settings.frameIncrement != 1 && !entry.srcOutText.empty())
        through = std::max<int32_t>(through, navigator.relativeFrame(entry.srcOut) - 1);
    return through;
}

bool Dumper::timeCodesHold(int32_t through, const std::string& fileName) {
    if (through < 0) return true;
    // Frames past the last picture have no header to read.
    int32_t last = through;
    if (QKZ_VidNavigator* nav = navigator.getVidNavigator()) last = nav->getLastFrame();
    through = std::min(through, last);
    if (repeatedFrame < 0 && through > checkedThrough) {
        // One walk from the first picture serves every entry of the list on this file: a walk
        // that stops earlier reads the same pictures the same way up to where it stops, and a
        // list of single frames would otherwise walk from the start once for each of them.
        int32_t walkTo = through;
        QKZ_EDL& list = qkzEDL();
        for (int i = 0; i < list.getNumEntries(); ++i) {
            const QKZ_EDLEntry* entry = list.getEntry(i);
            if (entry == nullptr || !entry->facts || !entry->facts->isMpeg()) continue;
            const std::string& name =
                !entry->facts->resolvedName.empty() ? entry->facts->resolvedName : entry->fileName;
            if (name == fileName) walkTo = std::max(walkTo, std::min(placedThrough(*entry), last));
        }
        // A decoder of its own, so that the header scan leaves the picture pool of the dump alone.
        QKZ_VidBSDecoder headers(stream.get(), navigator, 10);
        repeatedFrame = qkz_scd::firstRepeatedField(headers, walkTo, repeatedPosition);
        if (!qkzErrors().empty()) return false;
        checkedThrough = walkTo;
    }
    if (repeatedFrame < 0 || repeatedFrame > through) return true;
    QKZ_PUSH_ERROR_DETAIL(stream->getFileName() +
                              " repeats fields (3:2 pulldown); its pictures do not last one frame period each, so "
                              "neither a frame number nor a time names the picture shown there: it cannot be cut.",
                          "repeat_first_field is set on frame " + std::to_string(repeatedFrame) + " near byte " +
                              std::to_string(repeatedPosition) + ".",
                          kClass, kOperation);
    return false;
}

int64_t Dumper::plannedImages(int64_t limit) const {
    int64_t planned = 0;
    QKZ_EDL& list = qkzEDL();
    for (int i = 0; i < list.getNumEntries() && planned < limit; ++i) {
        const QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr) continue;
        if (entry->facts && entry->facts->isMpeg()) {
            const int increment = settings.frameIncrement;
            if (increment == 1) {
                ++planned;
                continue;
            }
            const auto& mpeg = static_cast<const QKZ_MpegFileInfo&>(*entry->facts);
            const float rate = mpeg.videoInfo.frameRate;
            if (!(rate > 0.0f) || increment < 1) continue;
            const int64_t span = int64_t(entry->srcOut.toFrames(rate)) - entry->srcIn.toFrames(rate);
            if (span > 0) planned += (span + increment - 1) / increment;
        } else {
            // A file no image reader takes is passed over by the dump, so it names no image here.
            const std::string fileName = entry->facts && !entry->facts->resolvedName.empty()
                                             ? entry->facts->resolvedName
                                             : entry->fileName;
            QKZ_ErrorMark mark;
            ImgFileReaderHndle reader(fileName);
            if (reader.isValid()) ++planned;
            mark.discard();
        }
    }
    return planned;
}

void Dumper::closeMpeg() {
    decoder.reset();
    navigator = QKZ_NavigatorHndle();
    stream.reset();
    openName.clear();
}

bool Dumper::dumpMpeg(const QKZ_EDLEntry& entry) {
    const std::string fileName = sourceName(entry);
    // Records already on the stack (refused option values) end the task here, before any frame.
    if (!qkzErrors().empty()) return false;
    // Entries of one file in a row (a /frame list) share the stream, navigator and decoder.
    if (!openMpeg(fileName)) return false;

    int first = 0, end = 0;
    entryFrames(entry, first, end);
    const int increment = settings.frameIncrement;
    if (increment < 1) return false;  // refused with its record when the option was read

    // Frame n is the n-th picture, shown n periods after the first only while no picture before
    // it repeats a field: past one, a time code names a picture other than the one on screen
    // then, so an IN or OUT the user placed is refused as a cut by time code refuses it.
    if (!timeCodesHold(placedThrough(entry), fileName)) return false;

    const QKZ_VidInfo& info = navigator->getVidInfo();
    int displayWidth = info.width;
    int displayHeight = info.height;
    if (!settings.ignoreAspectRatio) {
        bool mpeg2 = info.version == 2;
        displayWidth = computeDisplayWidth(info.width, info.height, info.aspectCode, mpeg2, 1.0f);
        displayHeight = computeDisplayHeight(info.width, info.height, info.aspectCode, mpeg2, 1.0f);
    }
    if (settings.width > 0 && displayWidth > 0)
        settings.zoom = static_cast<float>(settings.width) / static_cast<float>(displayWidth);
    else if (settings.height > 0 && displayHeight > 0)
        settings.zoom = static_cast<float>(settings.height) / static_cast<float>(displayHeight);

    for (int64_t frame = first; frame < end; frame += increment) {
        QKZ_RGBImage* image = decoder->getRGBImage(static_cast<int>(frame), settings.zoom);
        if (image == nullptr) {
            if (qkzErrors().empty())
                QKZ_PUSH_ERROR("Cannot decode frame " + std::to_string(frame) + " of " + fileName + ".", kClass,
                               kOperation);
            return false;
        }
        std::string name;
        if (!nextName(name)) return false;
        if (settings.verbose)
            fe.logStream() << "Dumping frame " << frame << " of " << fileName << " to " << name << std::endl;
        if (!save(*image, name)) return false;
    }
    return true;
}

bool Dumper::dumpStill(const QKZ_EDLEntry& entry) {
    const std::string fileName = sourceName(entry);
    QKZ_ErrorMark mark;
    ImgFileReaderHndle reader(fileName);
    if (!reader.isValid()) {
        // A name no reader takes is passed over without a message.
        mark.discard();
        return true;
    }
    QKZ_YbrImage* picture = reader->getYbrImage(fileName);
    if (picture == nullptr) {
        if (!mark.failed()) QKZ_PUSH_ERROR("Cannot read image file " + fileName + ".", kClass, kOperation);
        return false;
    }
    QKZ_RGBImage image(*picture, settings.zoom, 0.0f, 0.5f, 0.5f);
    std::string name;
    if (!nextName(name)) return false;
    if (settings.verbose) fe.logStream() << "Dumping image from " << fileName << " to " << name << std::endl;
    return save(image, name);
}

}  // namespace

void runDump() {
    QKZ_FrontEnd& fe = frontEnd();
    Dumper dumper(fe);
    QKZ_EDL& list = qkzEDL();
    // A name without a number conversion holds one image: a second would replace the first.
    if (qkzErrors().empty() && qkz::checkNumberPattern(fe.destinationName) == 0) {
        const int64_t planned = dumper.plannedImages(2);
        if (planned > 1) {
            QKZ_PUSH_ERROR("Syntax error: destination name " + fe.destinationName +
                               " holds no frame number conversion (such as %02d), but this dump writes more than "
                               "one image: each would overwrite the one before. Nothing was written.",
                           kClass, kOperation);
            return;
        }
    }
    // Every frame asked for decodes before the first image is written.
    bool decodes = true;
    for (int i = 0; i < list.getNumEntries() && decodes; ++i) {
        const QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry != nullptr && entry->facts && entry->facts->isMpeg()) decodes = dumper.framesDecode(*entry);
    }
    for (int i = 0; i < list.getNumEntries() && decodes; ++i) {
        QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr) continue;
        bool mpeg = entry->facts && entry->facts->isMpeg();
        if (!(mpeg ? dumper.dumpMpeg(*entry) : dumper.dumpStill(*entry))) break;
    }
    dumper.closeMpeg();
}
