// The scene-change analyzer: owns a source's video bit stream, navigator and frame decoder,
// runs a detector ("splitter") chosen by detection flags over a clip, and turns the result
// into a culled frame list (frames too close together dropped, long gaps filled, black frames
// removed).
//
// Failures are records on the calling thread's error stack: "Invalid internal info" (an
// analyzer whose source could not be opened), "Invalid splitter" (detection on such an
// analyzer), "Can't create splitter of type <name>", and the range messages of setParameter.
#pragma once

#include "app/scd/FrameList.h"
#include "app/scd/Probe.h"
#include "app/scd/Splitter.h"
#include "app/scd/VideoSegment.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/segment/ProgressCallback.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Detection flags.
enum : int32_t {
    kQkzDetectCuts = 1,
    kQkzDetectDissolves = 2,
    kQkzDetectZooms = 4,
    kQkzDetectPans = 8,
    kQkzDetectMotion = 16,
};

// Kinds of setParameter.
enum : int32_t {
    kQkzParamMinDistance = 1,
    kQkzParamMaxDistance = 2,
    kQkzParamBlackThreshold = 4,
};

struct QKZ_AnalyzerInfo {
    // Members are destroyed in reverse order: the probe and splitter before the decoder, the
    // decoder before the navigator and the bit stream it reads.
    std::unique_ptr<QKZ_VidRdBS> bitStream;
    QKZ_NavigatorHndle navigator;
    std::unique_ptr<QKZ_VidBSDecoder> decoder;
    std::unique_ptr<QKZ_Splitter> splitter;
    std::unique_ptr<QKZ_Probe> probe;
    float sensitivity = 0.5f;
    bool removeBlack = false;
    bool distanceCulling = false;
    int32_t cullOrder = -1;  // -1 not set, 0 distance culling first, 1 black removal first
    float blackThreshold = 0.0f;
    int32_t minimumDistance = 0;
    int32_t maximumDistance = 1073741823;
    // The file the analyzer opened (empty for a bit stream handed over), which the threads of
    // a cut detection open again.
    std::string sourceFile;
    // Threads of a cut detection without a progress report (0: qkz_scd::detectionThreads),
    // and the fewest frames each chunk of it analyses.
    int32_t threads = 0;
    int32_t minimumChunk = 600;  // qkz_scd::kMinimumChunkFrames
};

class QKZ_MpegAnalyzer {
public:
    // Opens the file's default video stream, its navigator (automatic mode) and a decoder
    // with 10 pictures. When any step pushes records the analyzer stays invalid.
    explicit QKZ_MpegAnalyzer(const std::string& sourceFile);
    // The same over a bit stream the analyzer takes over (for sources held in memory).
    explicit QKZ_MpegAnalyzer(std::unique_ptr<QKZ_VidRdBS> bitStream);
    ~QKZ_MpegAnalyzer();
    QKZ_MpegAnalyzer(const QKZ_MpegAnalyzer&) = delete;
    QKZ_MpegAnalyzer& operator=(const QKZ_MpegAnalyzer&) = delete;

    bool isValid() const { return info != nullptr; }

    // Kind 1 minimum distance, 2 maximum distance (decimal integers, saturating), 4 black
    // threshold (a decimal number in [0, 1]). The value is stored before its range is tested;
    // a refused value pushes its message and answers false. An empty text changes nothing.
    bool setParameter(int32_t kind, const std::string& value);
    // Runs the splitter the flags choose over [clip start, clip end); a start or end of -1 is
    // the stream's first or last frame. Finds are added to the clip. Cuts alone without a
    // callback run on several threads where the clip is long enough, with the finds and
    // records of one thread (see ParallelCuts.h).
    void detect(QKZ_Clip& clip, int32_t flags, ProgressCallback callback, void* argument);
    // "clip start", "clip end", the middle of every transition and both ends of every event
    // into the list, then distance culling and black removal in the order of the options.
    void cullFrames(QKZ_Clip& clip, QKZ_FrameList& list, ProgressCallback callback, void* argument);
    // Whether the frame's DC image is black at the threshold (false when it cannot be built).
    bool isBlackFrame(int32_t frame, float threshold);

    // The last frame of the stream (-1 when invalid).
    int32_t lastFrame() const;
    QKZ_AnalyzerInfo* getInfo() const { return info.get(); }

    // The black measure of a DC image: peak and mean-square brightness of its values 16..255.
    static void blackMeasure(const int32_t* image, int32_t count, double& peak, double& brightness);
    static bool isBlackImage(const int32_t* image, int32_t count, float threshold);

private:
    void open();

    std::unique_ptr<QKZ_AnalyzerInfo> info;
};

namespace qkz_scd {
// Distance culling over a whole list in one pass: an entry closer than the minimum to the
// entry kept before it goes; a gap above the maximum (and above twice the minimum) gets "new"
// entries every maximum frames until what is left is at most twice the maximum, whose middle
// gets one more. Between two entries of one frame, the later one stays.
void cullByDistance(QKZ_FrameList& list, int32_t minimum, int32_t maximum);
// Removes the entries whose frame `isBlack` says is black, asking the callback with the
// percentage before each test (non-zero keeps the rest untested).
void removeBlackFrames(QKZ_FrameList& list, const std::function<bool(int32_t)>& isBlack, ProgressCallback callback,
                       void* argument);
// Decimal readings as the C library's atoi and atof give them for well-formed numbers, in
// every locale; the integer saturates at the int range.
int32_t readDecimalInt(const std::string& text);
// The frame decoder of a detection steps back to the pictures it has just passed over (a B
// picture's data, the reference it predicts from) and on again: its file is read at random
// from now on, so that a return into the window it left costs no read (a stream that is not
// a file is left as it is).
void readAtRandom(QKZ_VidRdBS& bitStream);
double readDecimalDouble(const std::string& text);
}  // namespace qkz_scd
