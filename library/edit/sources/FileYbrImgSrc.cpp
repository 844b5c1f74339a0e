/*
 * Turns still-image files and MPEG video into pictures fetched by index, and chooses between the
 * two by a trial open. A getImage call first makes sure the source is loaded or initialised, maps
 * the index to a file name or stream frame, reads it, and on failure looks for a neighbour to show
 * instead. The last index or frame reached is kept between calls: it decides whether a picture
 * counts as new, which neighbour can stand in and, for MPEG, whether the decoder steps forward or
 * seeks. Setters that change the range, format or size reset parts of this state, so pointers and
 * sizes obtained earlier should be fetched again after them.
 */
#include "edit/sources/FileYbrImgSrc.h"

#include <algorithm>
#include <new>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/navigate/VidNavigator.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"

namespace {
constexpr int kDefaultVideoStream = -0xE0;
constexpr int kDecoderPool = 10;

// Chroma plane sizes from padded sizes, rounding halves up.
void chromaOf(int format, int w, int h, int32_t& cw, int32_t& ch) {
    // An odd size keeps its last column or row: 45 x 30 in 4:2:0 gives 23 x 15, in 4:2:2 23 x 30.
    // A format outside the three leaves cw and ch as they were.
    switch (format) {
        case QKZ_CHROMA_420:
            cw = (w + 1) / 2;
            ch = (h + 1) / 2;
            break;
        case QKZ_CHROMA_422:
            cw = (w + 1) / 2;
            ch = h;
            break;
        case QKZ_CHROMA_444:
            cw = w;
            ch = h;
            break;
        default:
            break;
    }
}

// A pattern that yields no file falls back to the text itself, so the open that follows fails on,
// and reports, the name the caller gave.
std::string firstName(const std::string& name) {
    QKZ_FilenameFactory factory;
    factory.addFilePattern(name);
    std::string first = factory.next();
    return first.empty() ? name : first;
}
}  // namespace

// ---- still images ------------------------------------------------------------------------

QKZ_ImageYbrImgSrc::QKZ_ImageYbrImgSrc(const std::string& name) {
    names.addFilePattern(name);
    std::string first = names.next();
    if (first.empty()) first = name;
    reader = ImgFileReaderHndle(first);
    currentName = first;
    if (!reader.isValid()) {
        QKZ_PUSH_ERROR("Can't find reader to read in image file " + first, "ImageYbrImgSrc", "ImageYbrImgSrc");
        return;
    }
    reader->setChromaFormat(requestedChromaFormat);
    // Loading at once fills in the sizes and the frame count, so the getters normally find the
    // work done.
    load();
}

// Hands the requested format and size to the current reader. A newly created reader knows neither,
// so this has to run after each replacement of the reader and before its first read.
void QKZ_ImageYbrImgSrc::prepareReader() {
    if (!reader.isValid()) return;
    reader->setChromaFormat(requestedChromaFormat);
    reader->setSize(requestedWidth, requestedHeight);
}

QKZ_YbrImage* QKZ_ImageYbrImgSrc::readClean(const std::string& name) {
    if (!reader.isValid()) return nullptr;
    QKZ_ErrorMark mark;
    QKZ_YbrImage* picture = reader->getYbrImage(name);
    // A picture that arrives together with an error record is refused as well. The records stay on
    // the stack; getImage discards them when it has another way to go on.
    if (mark.failed() || !picture || picture->allocFailed) return nullptr;
    return picture;
}

// Reads the first file to learn the sizes. The work is done once, until setChromaFormat or setSize
// clears loaded; a failed attempt leaves loaded false, so the next getter tries again.
bool QKZ_ImageYbrImgSrc::load() {
    if (loaded) return true;
    if (!reader.isValid() || currentName.empty()) return false;
    prepareReader();
    QKZ_YbrImage* picture = reader->getYbrImage(currentName);
    if (!picture || picture->allocFailed) return false;
    takeSizes(*picture);
    // A count set by setFrameRange or setSrcClip wins over the number of names.
    if (!frameCountFixed) numFrames = names.size();
    loaded = true;
    return true;
}

// Runs for each picture handed out, not just the first, so the getters describe the latest picture
// when the files differ in size.
void QKZ_ImageYbrImgSrc::takeSizes(const QKZ_YbrImage& p) {
    width = p.width;
    height = p.height;
    paddedWidth = p.codedWidth;
    paddedHeight = p.codedHeight;
    chromaFormat = p.chromaFormat;
    displayWidth = width;
    displayHeight = height;
    chromaOf(chromaFormat, paddedWidth, paddedHeight, chromaWidth, chromaHeight);
}

void QKZ_ImageYbrImgSrc::warnSubstitute(const std::string& name) {
    QKZ_PUSH_WARNING("Image file " + name + " could not be read; the previous picture is shown in its place.",
                     "ImageYbrImgSrc", "getImage");
}

int QKZ_ImageYbrImgSrc::getWidth() { return load() ? width : 0; }
int QKZ_ImageYbrImgSrc::getHeight() { return load() ? height : 0; }
int QKZ_ImageYbrImgSrc::getPaddedWidth() { return load() ? paddedWidth : 0; }
int QKZ_ImageYbrImgSrc::getPaddedHeight() { return load() ? paddedHeight : 0; }
int QKZ_ImageYbrImgSrc::getChromaWidth() { return load() ? chromaWidth : 0; }
int QKZ_ImageYbrImgSrc::getChromaHeight() { return load() ? chromaHeight : 0; }
int QKZ_ImageYbrImgSrc::getChromaFormat() {
    load();
    return chromaFormat;
}

QKZ_YbrImage* QKZ_ImageYbrImgSrc::getImage(int i) {
    if (!load()) return nullptr;
    if (i < 0 || i >= numFrames) return nullptr;
    const int count = names.size();
    if (count < 1) return nullptr;
    // Indexes past the last name are clamped to it: with 3 files and 6 frames, pictures 3, 4 and 5
    // all read name 2.
    const std::string name = names.get(std::min(i, count - 1));
    // An earlier call may have ended with no reader for its file while loaded stayed true; a new
    // one is looked up for this name.
    if (!reader.isValid()) reader = ImgFileReaderHndle(name);
    prepareReader();
    if (!reader.isValid()) return nullptr;

    QKZ_ErrorMark mark;
    if (i < count) {
        // Asking for the same index twice in a row answers not new, unless a setter has put
        // lastIndex back to -1 in between.
        newImage = (i != lastIndex);
        if (QKZ_YbrImage* p = readClean(name)) {
            lastIndex = i;
            takeSizes(*p);
            return p;
        }
        // Another reader may take this file (its content may not match its extension).
        mark.discard();
        reader = ImgFileReaderHndle(name);
        if (reader.isValid()) {
            prepareReader();
            if (QKZ_YbrImage* p = readClean(name)) {
                lastIndex = i;
                lastPicture = p;
                takeSizes(*p);
                return p;
            }
            mark.discard();
        }
        // Nothing reads it: the last good still stands in.
        ++failures;
        // Without an earlier good picture there is nothing to show instead, whatever maxFailures
        // allows.
        if (failures > maxFailures || lastIndex < 0) {
            // A record left from looking up the second reader is enough; after a discard the mark
            // is clear and this message is the one the caller sees.
            if (!mark.failed())
                QKZ_PUSH_ERROR("Image file " + name + " could not be read.", "ImageYbrImgSrc", "getImage");
            return nullptr;
        }
        const std::string good = names.get(lastIndex);
        // The reader at hand was picked for the unreadable file, so one is picked again for the
        // good file and given the format and size anew.
        reader = ImgFileReaderHndle(good);
        prepareReader();
        QKZ_YbrImage* p = readClean(good);
        if (!p) return nullptr;  // sizes kept
        // The consumer has already had this picture. lastIndex stays on the good file, so a run of
        // unreadable files keeps showing the same still, and each request adds to failures.
        newImage = false;
        lastPicture = p;
        takeSizes(*p);
        warnSubstitute(name);
        return p;
    }

    // A still held over more frames than there are files. The first indexes past the names
    // still answer new (consumers code those again); the picture is the last file's.
    newImage = (lastIndex <= count);
    if (QKZ_YbrImage* p = readClean(name)) {
        // The held index itself is stored, not the index of the last file, and this ends the run
        // of new answers. With 3 files read in order, index 3 finds lastIndex 2 and index 4 finds
        // 3, both new; index 5 finds 4, above the count of 3, and is not new.
        lastIndex = i;
        takeSizes(*p);
        return p;
    }
    mark.discard();
    reader = ImgFileReaderHndle(name);
    if (!reader.isValid()) return nullptr;
    prepareReader();
    QKZ_YbrImage* p = readClean(name);
    if (!p) return nullptr;  // sizes kept
    lastIndex = i;
    lastPicture = p;
    takeSizes(*p);
    return p;
}

void QKZ_ImageYbrImgSrc::addFilePattern(const std::string& pattern) {
    names.addFilePattern(pattern);
    // Before the first successful load the count is left alone, since load takes it from the
    // names.
    if (!frameCountFixed && loaded) numFrames = names.size();
}

void QKZ_ImageYbrImgSrc::setFrameRange(int firstFrame, int last) {
    // A last of 0 also counts as open, so the range 0..0 does not limit the source to one picture.
    if (last < 1) return;
    // Only the length of the range matters: 5..9 gives 5 pictures, and picture 0 is still the
    // first file.
    numFrames = std::max(last - firstFrame + 1, 0);
    frameCountFixed = true;
}

int QKZ_ImageYbrImgSrc::setSrcClip(const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate) {
    // Stills carry no frame rate of their own to fall back on, unlike the MPEG source.
    if (!rate || rate->kind != 1) {
        QKZ_PUSH_ERROR("Must provide a TimeCode Conversion frame rate to Image source.", "ImageYbrImgSrc",
                       "setSrcClip");
        return -1;
    }
    // At 25 frames a second, one second to three seconds is 75 - 25 = 50 pictures, starting at the
    // first file. A reversed clip gives 0.
    numFrames = std::max(out.toFrames(rate->rate) - in.toFrames(rate->rate), 0);
    frameCountFixed = true;
    return 0;
}

void QKZ_ImageYbrImgSrc::setChromaFormat(const int& format) {
    requestedChromaFormat = format;
    loaded = false;
    lastIndex = -1;
}

void QKZ_ImageYbrImgSrc::setSize(int w, int h) {
    requestedWidth = w;
    requestedHeight = h;
    loaded = false;
    lastIndex = -1;
}

// ---- MPEG video --------------------------------------------------------------------------

QKZ_MPEGYbrImgSrc::QKZ_MPEGYbrImgSrc(const std::string& name) {
    const std::string first = firstName(name);
    QKZ_ErrorMark mark;
    bitStream.reset(new (std::nothrow) QKZ_VidRdBS(first, kDefaultVideoStream));
    if (!bitStream || mark.failed()) {
        bitStream.reset();
        return;
    }
    // getInfo can fail without pushing anything; the added record makes the failure visible to the
    // caller and to the check below.
    if (bitStream->getInfo(info, 0) < 0 && !mark.failed())
        QKZ_PUSH_ERROR("No video sequence found in " + first + ".", "MPEGYbrImgSrc", "MPEGYbrImgSrc");
    if (mark.failed()) {
        bitStream.reset();
        return;
    }
    initialise();
}

QKZ_MPEGYbrImgSrc::~QKZ_MPEGYbrImgSrc() {
    // The decoder reads the bit stream: it goes first.
    decoder.reset();
    navigator = QKZ_NavigatorHndle();
    bitStream.reset();
}

// Builds navigator and decoder on the open bit stream and takes the sizes from the first sequence.
// It returns at once when already done. A failure drops the bit stream, so later calls answer
// false without pushing the same records again.
bool QKZ_MPEGYbrImgSrc::initialise() {
    if (initialised) return true;
    if (!bitStream) return false;
    QKZ_ErrorMark mark;
    navigator = QKZ_Navigator::getVidNavigatorHndle(bitStream.get(), 0);
    decoder.reset();
    if (!mark.failed() && navigator.QKZ_VidNavHndle::isValid())
        decoder.reset(new (std::nothrow) QKZ_VidBSDecoder(bitStream.get(), navigator, kDecoderPool));
    const QKZ_Sequence* s = nullptr;
    if (!mark.failed() && decoder && decoder->isValid()) s = navigator->getSequence(0);
    if (mark.failed() || !s) {
        if (!mark.failed())
            QKZ_PUSH_ERROR("No video sequence found.", "MPEGYbrImgSrc", "initialise");
        decoder.reset();
        navigator = QKZ_NavigatorHndle();
        bitStream.reset();  // nothing more can come of it
        return false;
    }
    width = s->horizontal_size;
    height = s->vertical_size;
    // Rounds up to whole 16-sample macroblocks: 350 becomes 352, 720 stays 720.
    paddedWidth = (width + 15) / 16 * 16;
    paddedHeight = s->codedHeight();
    progressive = s->isProgressive();
    displayWidth = computeDisplayWidth(width, height, s->aspect_ratio_information, s->mpeg2, 1.0f);
    displayHeight = computeDisplayHeight(width, height, s->aspect_ratio_information, s->mpeg2, 1.0f);
    // MPEG-1 video has no chroma format field and is 4:2:0 throughout.
    chromaFormat = s->mpeg2 ? s->chroma_format : QKZ_CHROMA_420;
    if (first < 0) first = 0;
    // end is exclusive here, so a last frame of 99 gives 100 pictures from frame 0.
    if (end < 0) end = navigator->getLastFrame() + 1;
    if (mode == 0) numFrames = std::max(end - first, 0);
    // A negative value makes the next getImage seek instead of stepping from a position the new
    // decoder does not have.
    lastDecoded = -2;
    chromaOf(chromaFormat, paddedWidth, paddedHeight, chromaWidth, chromaHeight);
    initialised = true;
    return true;
}

int QKZ_MPEGYbrImgSrc::getWidth() { return initialise() ? width : 0; }
int QKZ_MPEGYbrImgSrc::getHeight() { return initialise() ? height : 0; }
int QKZ_MPEGYbrImgSrc::getPaddedWidth() { return initialise() ? paddedWidth : 0; }
int QKZ_MPEGYbrImgSrc::getPaddedHeight() { return initialise() ? paddedHeight : 0; }
int QKZ_MPEGYbrImgSrc::getChromaWidth() { return initialise() ? chromaWidth : 0; }
int QKZ_MPEGYbrImgSrc::getChromaHeight() { return initialise() ? chromaHeight : 0; }
int QKZ_MPEGYbrImgSrc::getChromaFormat() {
    initialise();
    return chromaFormat;
}
bool QKZ_MPEGYbrImgSrc::isProgressive() {
    initialise();
    return progressive;
}

int QKZ_MPEGYbrImgSrc::frameOf(int i) const {
    if (i < 0 || i >= numFrames) return -1;
    if (mode == 2) return i < static_cast<int>(frameList.size()) ? frameList[i] : -1;
    return first + i;
}

QKZ_YbrImage* QKZ_MPEGYbrImgSrc::getImage(int i) {
    if (!initialise()) return nullptr;
    const int j = frameOf(i);
    if (j < 0) return nullptr;
    // A list that repeats a frame answers not new for the repeat.
    newImage = (j != lastDecoded);
    QKZ_ErrorMark mark;
    CachedYbrImage answer;
    // After frame 7, a request for 9 steps forward by 2, while 7 or 5 is fetched by number.
    if (lastDecoded < 0 || j - lastDecoded < 1)
        answer = decoder->getYbrImage(j);
    else
        answer = decoder->getNextYbrImage(j - lastDecoded);
    // The position is read back because the decoder may have stopped on another frame than asked;
    // the test below accepts the picture only when it is frame j.
    lastDecoded = decoder->getCurrent();
    if (answer.picture && answer.image && !answer.image->allocFailed && lastDecoded == j) {
        lastGood = lastDecoded;
        return answer.image;
    }

    // The frame cannot be had: a neighbour stands in so that the consumer gets a picture for
    // every index, and a warning says so.
    ++failures;
    // Giving up before the discard keeps the decoder's records for the caller.
    if (failures > maxFailures) return nullptr;
    mark.discard();
    int k;
    if (!answer.picture && lastGood >= 0) {
        k = lastGood;
    } else {
        // No usable earlier picture, or a frame that was found but gave no image. In a stream
        // ending at frame 99, a request for 120 takes 99 and one for 5 takes 0. If that is the
        // failed frame itself, the last good one is used, or none.
        const int last = navigator->getLastFrame();
        k = (last >= 0 && last < j) ? last : 0;
        if (k == j) k = lastGood >= 0 ? lastGood : -1;
    }
    CachedYbrImage stand = k >= 0 ? decoder->getYbrImage(k) : CachedYbrImage();
    // The next request steps from where the decoder really is: if 49 stood in for 50, frame 51 is
    // two steps on.
    lastDecoded = decoder->getCurrent();
    if (!stand.picture || !stand.image || stand.image->allocFailed) {
        if (!mark.failed())
            QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "Frame " + std::to_string(j) + " could not be decoded.",
                                  "MPEGYbrImgSrc", "getImage");
        return nullptr;
    }
    lastGood = k;
    newImage = true;
    QKZ_PUSH_WARNING_DETAIL("Broken MPEG.",
                            "Frame " + std::to_string(j) + " could not be decoded; frame " + std::to_string(k) +
                                " shown in its place.",
                            "MPEGYbrImgSrc", "getImage");
    return stand.image;
}

void QKZ_MPEGYbrImgSrc::addFilePattern(const std::string&) {
    QKZ_PUSH_ERROR("MPEGYbrImgSrc::addFilePattern() not implemented", "MPEGYbrImgSrc", "addFilePattern");
}

void QKZ_MPEGYbrImgSrc::setFrameList(int count, const int* frames) {
    if (count < 1 || !frames) return;
    // The list is copied, so the caller's array may go away. Frames may repeat or run backwards,
    // at the cost of a seek; a negative entry has no picture but keeps its index.
    frameList.assign(frames, frames + count);
    numFrames = count;
    first = frames[0];
    end = frames[count - 1];
    mode = 2;
    lastDecoded = -2;
}

void QKZ_MPEGYbrImgSrc::setFrameRange(int firstFrame, int last) {
    first = firstFrame;
    mode = 0;
    // The stream's length must be known to resolve an open range, so the source has to be
    // initialised here; if that fails, end is marked as unset.
    if (last < 1) {
        if (!initialise()) {
            end = -1;
            return;
        }
        last = navigator->getLastFrame();
    }
    // The inclusive last becomes the exclusive end: 10..14 stores 15 and gives 5 pictures.
    end = last + 1;
    if (first < 0) first = 0;
    numFrames = std::max(end - first, 0);
    lastDecoded = -2;
}

int QKZ_MPEGYbrImgSrc::setSrcClip(const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate) {
    if (!bitStream) return -1;
    const float streamRate = info.frameRate;
    // Clip times are on the stream's own time code, which need not start at zero. At 25 frames a
    // second with a first GOP at 01:00:00:00 (90000), a clip from 01:00:02:00 to 01:00:04:00 gives
    // first 50, end 100.
    const int base = info.gop0TimeCode.toFrames(streamRate);
    const float conversion = (rate && rate->kind == 1) ? rate->rate : streamRate;
    first = in.toFrames(conversion) - base;
    end = out.toFrames(conversion) - base;
    mode = 0;
    numFrames = std::max(end - first, 0);
    lastDecoded = -2;
    return 0;
}

// ---- create functions --------------------------------------------------------------------

QKZ_FileYbrImgSrcHndle createFileYbrImgSrc(const std::string& name, int first, int last) {
    const std::string probeName = firstName(name);
    // The block closes the probe's stream before the real source opens the file again. Failing
    // here is the normal outcome for a still, so the records are discarded whichever way the test
    // goes.
    bool mpeg;
    {
        QKZ_ErrorMark mark;
        QKZ_VidRdBS probe(probeName, kDefaultVideoStream);
        QKZ_VidInfo probeInfo;
        mpeg = !mark.failed() && probe.getInfo(probeInfo, 0) >= 0 && !mark.failed();
        mark.discard();
    }
    if (mpeg) return createMPEGYbrImgSrc(name, first, last);
    return createImageYbrImgSrc(name, first, last);
}

QKZ_ImageYbrImgSrcHndle createImageYbrImgSrc(const std::string& name, int first, int last) {
    QKZ_ImageYbrImgSrcHndle h(new (std::nothrow) QKZ_ImageYbrImgSrc(name));
    if (h.isValid()) h.imageSrc()->setFrameRange(first, last);
    return h;
}

QKZ_ImageYbrImgSrcHndle createOverlayYbrImgSrc(const std::string& name) {
    QKZ_ImageYbrImgSrcHndle overlay = createImageYbrImgSrc(name, 0, -1);
    if (QKZ_ImageYbrImgSrc* o = overlay.imageSrc()) {
        // This clears the picture loaded in the default format, so the trial getImage below reads
        // the file again as it will be used.
        o->setChromaFormat(3);
        if (!o->getImage(0)) overlay = QKZ_ImageYbrImgSrcHndle();
    }
    return overlay;
}

QKZ_MPEGYbrImgSrcHndle createMPEGYbrImgSrc(const std::string& name, int first, int last) {
    QKZ_MPEGYbrImgSrcHndle h(new (std::nothrow) QKZ_MPEGYbrImgSrc(name));
    // A file that did not open still comes back as a source, with its records on the stack and
    // null pictures; callers should look at those rather than at the handle alone.
    if (h.isValid()) h.mpegSrc()->setFrameRange(first, last);
    return h;
}
