/*
 * Runs a detector over an MPEG video and turns its finds into a thinned list of frames. The
 * constructors set up the bit stream, navigator and decoder in info, and drop info when that
 * fails; the public calls check for this before they work. detect chooses a detector from the
 * flags and fills the clip, and cullFrames then lists the clip's transitions and events and
 * applies the culls that setParameter switched on. The free functions read numbers and thin lists
 * without needing an analyzer.
 */
#include "app/scd/MpegAnalyzer.h"

#include "app/scd/CutSplitter.h"
#include "app/scd/ParallelCuts.h"

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <typeinfo>

namespace {
constexpr const char* kClass = "MpegAnalyzer";
}

namespace qkz_scd {

void readAtRandom(QKZ_VidRdBS& bitStream) {
    if (QKZ_BufferFiller* filler = bitStream.getFiller()) filler->hintRandomAccess();
}

// Reading stops at the first character that is not a digit: "12ab" gives 12, and a text without
// digits gives 0.
int32_t readDecimalInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at each step keeps a long row of digits from overflowing. The cap is one above
        // INT_MAX so that INT_MIN can still be reached; the final clamp trims the positive case.
        if (value > int64_t(INT_MAX) + 1) value = int64_t(INT_MAX) + 1;
    }
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

double readDecimalDouble(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // from_chars accepts a minus sign of its own, so without this test "--1" would be read as 1.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) return 0.0;
    double value = 0.0;
    const auto result = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        value = HUGE_VAL;  // the C library saturates too
    } else if (result.ec != std::errc()) {
        value = 0.0;
    }
    return negative ? -value : value;
}

// p is the last frame kept and c the one being placed. With limits 10 and 100, the frames 0, 5,
// 250 become 0, 100, 175, 250: 5 is too close, 100 is one full step, and 175 halves the remaining
// 150. The list must be ascending, and maximum at least 1 so that each step moves p forward.
void cullByDistance(QKZ_FrameList& list, int32_t minimum, int32_t maximum) {
    std::vector<QKZ_FrameList::Entry>& in = list.entries;
    if (in.size() < 2) return;
    std::vector<QKZ_FrameList::Entry> out;
    out.reserve(in.size());
    out.push_back(std::move(in[0]));
    // 64 bits keep the difference of two frame numbers and the doubled limits from overflowing.
    int64_t p = out.back().first;
    for (size_t i = 1; i < in.size(); ++i) {
        const int64_t c = in[i].first;
        for (;;) {
            const int64_t d = c - p;
            if (d < minimum) {
                // The first entry of this frame goes: the kept one before it when it has the
                // same frame (the later entry takes its place), else this one.
                if (p == c) out.back() = std::move(in[i]);
                break;
            }
            // The second condition keeps halving from making gaps below the minimum: with limits
            // 60 and 100, a gap of 110 stays, since its halves would be 55.
            if (d > maximum && d > 2 * int64_t(minimum)) {
                // Halving the last stretch avoids a short remainder: 150 splits into 75 and 75,
                // not 100 and 50.
                const int64_t at = d > 2 * int64_t(maximum) ? p + maximum : p + d / 2;
                out.emplace_back(static_cast<int32_t>(at), "new");
                p = at;
                continue;
            }
            out.push_back(std::move(in[i]));
            p = c;
            break;
        }
    }
    in = std::move(out);
}

void removeBlackFrames(QKZ_FrameList& list, const std::function<bool(int32_t)>& isBlack, ProgressCallback callback,
                       void* argument) {
    std::vector<QKZ_FrameList::Entry>& in = list.entries;
    std::vector<QKZ_FrameList::Entry> out;
    out.reserve(in.size());
    size_t i = 0;
    for (; i < in.size(); ++i) {
        if (callback) {
            // The total is the entries kept plus those still to be tested, so it shrinks as black
            // frames go and the percentage is of the list as it stands.
            const double total = double(out.size() + (in.size() - i));
            if (callback(argument, static_cast<int32_t>(double(out.size()) / total * 100.0)) != 0) break;
        }
        const int32_t frame = in[i].first;
        if (!isBlack(frame)) {
            out.push_back(std::move(in[i]));
            continue;
        }
        // The first entry of this frame goes. Kept entries of the same frame are the last ones
        // of the list; the earliest of them goes and this entry stays (it was moved past the
        // place being tested).
        auto first = std::lower_bound(out.begin(), out.end(), frame,
                                      [](const QKZ_FrameList::Entry& e, int32_t f) { return e.first < f; });
        if (first != out.end() && first->first == frame) {
            out.erase(first);
            out.push_back(std::move(in[i]));
        }
    }
    // When the callback stops the loop, the entries not yet tested are kept.
    for (; i < in.size(); ++i) out.push_back(std::move(in[i]));
    in = std::move(out);
}

}  // namespace qkz_scd

QKZ_MpegAnalyzer::QKZ_MpegAnalyzer(const std::string& sourceFile) {
    QKZ_ErrorMark mark;
    info = std::make_unique<QKZ_AnalyzerInfo>();
    info->bitStream = std::make_unique<QKZ_VidRdBS>(sourceFile, -0xE0);
    info->sourceFile = sourceFile;
    if (mark.failed()) {
        info.reset();
        return;
    }
    open();
}

QKZ_MpegAnalyzer::QKZ_MpegAnalyzer(std::unique_ptr<QKZ_VidRdBS> bitStream) {
    info = std::make_unique<QKZ_AnalyzerInfo>();
    info->bitStream = std::move(bitStream);
    if (!info->bitStream) {
        info.reset();
        return;
    }
    open();
}

void QKZ_MpegAnalyzer::open() {
    QKZ_ErrorMark mark;
    info->navigator = QKZ_Navigator::getVidNavigatorHndle(info->bitStream.get(), 0);
    if (mark.failed() || !info->navigator.isValid()) {
        info.reset();
        return;
    }
    qkz_scd::readAtRandom(*info->bitStream);
    info->decoder = std::make_unique<QKZ_VidBSDecoder>(info->bitStream.get(), info->navigator, 10);
    // The detectors read modes, vectors and DC values of pictures, never an image.
    info->decoder->setDcRecordsOnly(true);
    if (mark.failed()) info.reset();
}

QKZ_MpegAnalyzer::~QKZ_MpegAnalyzer() = default;

int32_t QKZ_MpegAnalyzer::lastFrame() const {
    if (!info) return -1;
    QKZ_VidNavigator* nav = info->navigator.getVidNavigator();
    return nav ? nav->getLastFrame() : -1;
}

bool QKZ_MpegAnalyzer::setParameter(int32_t kind, const std::string& value) {
    if (!info) {
        QKZ_PUSH_ERROR("Invalid internal info", kClass, "setParameter");
        return false;
    }
    // An empty value and an unknown kind return false without pushing an error, unlike a number
    // out of range.
    if (value.empty()) return false;
    char text[128];
    switch (kind) {
    case kQkzParamMinDistance:
    case kQkzParamMaxDistance: {
        // The first parameter to arrive fixes which cull runs first: 0 puts distance first, 1
        // black frames. Later parameters leave the order alone.
        if (info->cullOrder == -1) info->cullOrder = 0;
        info->distanceCulling = true;
        const int32_t v = qkz_scd::readDecimalInt(value);
        if (kind == kQkzParamMinDistance) {
            info->minimumDistance = v;
            if (v < 0) {
                std::snprintf(text, sizeof text, "mindist value %d is out of range. Must be >= 0.", v);
                QKZ_PUSH_ERROR(text, kClass, "setParameter");
                return false;
            }
        } else {
            info->maximumDistance = v;
            if (v < 1) {
                std::snprintf(text, sizeof text, "maxdist value %d is out of range. Must be >= 1.", v);
                QKZ_PUSH_ERROR(text, kClass, "setParameter");
                return false;
            }
        }
        return true;
    }
    case kQkzParamBlackThreshold: {
        if (info->cullOrder == -1) info->cullOrder = 1;
        info->removeBlack = true;
        const float v = static_cast<float>(qkz_scd::readDecimalDouble(value));
        info->blackThreshold = v;
        // Not a number passes neither comparison and would remove nothing: refused as well.
        if (!(v >= 0.0f && v <= 1.0f)) {
            std::snprintf(text, sizeof text, "Black threshold value %f is out of range [0..1].", static_cast<double>(v));
            QKZ_PUSH_ERROR(text, kClass, "setParameter");
            return false;
        }
        return true;
    }
    default:
        return false;
    }
}

void QKZ_MpegAnalyzer::detect(QKZ_Clip& clip, int32_t flags, ProgressCallback callback, void* argument) {
    if (!info) {
        QKZ_PUSH_ERROR("Invalid splitter", kClass, "detect");
        return;
    }
    auto flag = [flags](int32_t f) { return std::string((flags & f) ? "1" : "0"); };
    // The camera detector serves both pans and zooms, so it needs these texts to know which of the
    // two is wanted.
    const QKZ_SplitterParameters texts = {"detect_cuts",          flag(kQkzDetectCuts),
                                          "detect_dissolves",     flag(kQkzDetectDissolves),
                                          "detect_pans",          flag(kQkzDetectPans),
                                          "detect_zooms",         flag(kQkzDetectZooms),
                                          "detect_motion_events", flag(kQkzDetectMotion)};
    const int32_t known = flags & 0x1F;
    std::string name;
    // A detector of its own is chosen for a single flag; any mixture, even pans with zooms, gets
    // "event". With no flag, a splitter left from an earlier call is used if there is one.
    if (known == 0) name.clear();
    else if (known == kQkzDetectCuts) name = "cut";
    else if (known == kQkzDetectDissolves) name = "dissolve";
    else if (known == kQkzDetectPans || known == kQkzDetectZooms) name = "camera";
    else if (known == kQkzDetectMotion) name = "motion";
    else name = "event";
    if (!name.empty()) {
        QKZ_ErrorMark mark;
        info->splitter = QKZ_SplitterFactory::createSplitter(name, texts);
        if (!info->splitter) {
            QKZ_PUSH_ERROR("Can't create splitter of type " + name, kClass, "detect");
            return;
        }
        if (mark.failed()) return;
        info->splitter->setSensitivity(info->sensitivity);
    }
    // A bound of -1 is open. The values filled in stay in the caller's clip, even when there is no
    // detector to run.
    if (clip.start == -1) clip.start = 0;
    if (clip.end == -1) clip.end = lastFrame();
    if (!info->splitter) return;
    // Adding 1 keeps the interval positive for short clips: a span of 1000 gives 21, one of 30
    // gives 1.
    const int32_t interval = (clip.end - clip.start) / 50 + 1;
    QKZ_Splitter& splitter = *info->splitter;
    // The threads open the source again: an index navigator that could not save its index
    // would build it once for each of them.
    const auto* index = dynamic_cast<const QKZ_IndexNavigator*>(info->navigator.getVidNavigator());
    const bool reopensCheaply = !index || !index->getIndexPath().empty();
    // typeid asks for exactly this class; a dynamic_cast would also let derived detectors through.
    // A callback or a limit on the finds keeps the search on the calling thread.
    if (!callback && reopensCheaply && typeid(splitter) == typeid(QKZ_CutSplitter) && !splitter.findFirstOnly &&
        splitter.maxFinds <= 0) {
        const int32_t threads = info->threads > 0 ? info->threads : qkz_scd::detectionThreads();
        // When this returns false, the ordinary split below does the work.
        if (qkz_scd::detectCutsInParallel(clip, info->sourceFile, texts, info->sensitivity, threads,
                                          info->minimumChunk)) {
            return;
        }
    }
    info->splitter->split(clip, info->decoder.get(), callback, argument, interval > 0 ? interval : 1);
}

void QKZ_MpegAnalyzer::cullFrames(QKZ_Clip& clip, QKZ_FrameList& list, ProgressCallback callback, void* argument) {
    if (!info) {
        QKZ_PUSH_ERROR("Invalid internal info", kClass, "cullFrames");
        return;
    }
    // In an empty list the clip start becomes the first entry, and add drops whatever does not
    // come after it, such as an event start that lies before the clip.
    list.addFrame(clip.start, "clip start");
    list.addFrame(clip.end, "clip end");
    for (int32_t i = 0, n = clip.countTransitions(QKZ_SEGMENT_ANY); i < n; ++i) {
        const QKZ_Transition* t = clip.getTransition(i, QKZ_SEGMENT_ANY);
        // A cut from f - 1 to f gives 2f / 2 = f, the first frame of the new scene; a dissolve
        // from 20 to 40 gives 61 / 2 = 30. The sum is made in 64 bits so that it cannot overflow.
        list.addFrame(static_cast<int32_t>((int64_t(t->start) + 1 + t->end) / 2), kindName(t->kind));
    }
    for (int32_t i = 0, n = clip.countEvents(QKZ_SEGMENT_ANY); i < n; ++i) {
        const QKZ_Event* e = clip.getEvent(i, QKZ_SEGMENT_ANY);
        list.addFrame(e->start, std::string(kindName(e->kind)) + " start");
        list.addFrame(e->end, std::string(kindName(e->kind)) + " end");
    }
    auto distance = [&] {
        if (info->distanceCulling && list.count() > 1) {
            qkz_scd::cullByDistance(list, info->minimumDistance, info->maximumDistance);
        }
    };
    auto black = [&] {
        if (info->removeBlack && list.count() > 1) {
            const float threshold = info->blackThreshold;
            qkz_scd::removeBlackFrames(
                list, [this, threshold](int32_t f) { return isBlackFrame(f, threshold); }, callback, argument);
        }
    };
    // The order changes the result. Removing black frames last can leave gaps above the maximum,
    // while culling by distance last can insert frames that were not tested for black.
    if (info->cullOrder == 0) {
        distance();
        black();
    } else {
        black();
        distance();
    }
}

void QKZ_MpegAnalyzer::blackMeasure(const int32_t* image, int32_t count, double& peak, double& brightness) {
    int64_t histogram[256] = {};
    // Clamping keeps a value outside 0 to 255 from indexing past the histogram.
    for (int32_t i = 0; i < count; ++i) ++histogram[std::clamp(image[i], 0, 255)];
    int64_t total = 0;
    for (int v = 16; v < 256; ++v) total += histogram[v];
    brightness = 0.0;
    peak = 0.0;
    if (total > 0) {
        double sum = 0.0;
        // Levels below 16 are left out of both measures, and brightness is the mean square of the
        // rest over 128 x 128. For blocks of 10 and 64, only 64 counts: 4096 / 16384 = 0.25, with
        // a peak of 64 / 255, about 0.251.
        for (int v = 16; v < 256; ++v) sum += double(histogram[v]) / double(total) * v * v;
        brightness = std::min(1.0, sum / 16384.0);
    }
    for (int v = 255; v >= 16; --v) {
        if (histogram[v] > 0) {
            peak = v / 255.0;
            break;
        }
    }
}

bool QKZ_MpegAnalyzer::isBlackImage(const int32_t* image, int32_t count, float threshold) {
    double peak = 0.0, brightness = 0.0;
    blackMeasure(image, count, peak, brightness);
    // Both measures must be under their limits: a peak of 0.251 passes a threshold of 0.3, but a
    // brightness of 0.25 fails against 0.15. An image with no level of 16 or more measures 0 twice
    // and is black for any positive threshold.
    return peak < threshold && brightness < threshold * 0.5;
}

bool QKZ_MpegAnalyzer::isBlackFrame(int32_t frame, float threshold) {
    if (!info) {
        QKZ_PUSH_ERROR("Invalid internal info", kClass, "isBlackFrame");
        return false;
    }
    // The probe is made at the first black test and reused for later frames.
    if (!info->probe) info->probe = std::make_unique<QKZ_Probe>(info->decoder.get());
    const int32_t* image = info->probe->getFrame(frame);
    // A frame whose image cannot be had counts as not black, so it stays in the list.
    if (!image) return false;
    return isBlackImage(image, info->probe->blockCount, threshold);
}
