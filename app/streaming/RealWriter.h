// The ".rm" task and its writer. RealWriter turns the pictures and sound of a whole edit
// decision list into a RealMedia file through one encoding job of the RealMedia runtime;
// runRealMedia builds the sources, writes into a temporary file beside the destination and
// renames it over the destination after success. On failure the destination is left as it was,
// the temporary file is removed and the task's own message is pushed above the records of the
// step that failed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/streaming/RealSdk.h"
#include "app/streaming/SourceWatch.h"
#include "app/streaming/WmvWriter.h"  // ProgressCallback
#include "decode/mpeg/audio/AudioParams.h"
#include "decode/mpeg/video/VidInfo.h"
#include "edit/sources/PCMBiteSrc.h"
#include "edit/sources/YbrImgSrc.h"

class QKZ_EDL;

class RealWriter {
public:
    // The three indexes of the format option. Reports "MPEG->REAL:  pre-existing mpeg errors"
    // when the error stack is not empty, "MPEG->REAL:  check initialisation" when the runtime
    // cannot be started (runtimeFolder empty: searched).
    RealWriter(int audience, int audioType, int videoQuality, const std::string& runtimeFolder = {});
    ~RealWriter();
    RealWriter(const RealWriter&) = delete;
    RealWriter& operator=(const RealWriter&) = delete;

    void setSources(const QKZ_YbrImgSrcHndle& pictures, const QKZ_VidInfo& video, const QKZ_PCMBiteSrcHndle& sound,
                    const QKZ_AudioParams& audio);
    void setOutputFile(const std::string& name) { outputFile = name; }
    // Null is taken as empty; empty texts are not written.
    void setAuthor(const char* text) { author = text ? text : ""; }
    void setCopyright(const char* text) { copyright = text ? text : ""; }
    void setTitle(const char* text) { title = text ? text : ""; }
    // callback(argument, frames so far) at 0 and every 10 frames; non-zero stops (a failure).
    bool convert(ProgressCallback callback, void* argument);
    // The files the sources read: convert stops, keeping what it wrote as a finished file, when
    // one of them is shorter than it was here (cut short while the file was written), instead of
    // filling the rest with stand-in pictures and silence.
    void watchSourceFiles(const std::vector<std::string>& files) { sources.watch(files); }
    // Whether convert stopped at a source file that shrank; the pictures the list asked and
    // those written.
    bool stoppedAtShrunkSource() const { return sources.met(); }
    int getPicturesAsked() const { return picturesAsked; }
    int getPicturesWritten() const { return picturesWritten; }

private:
    void report(const std::string& message);

    bool trackCounts = false;
    std::string author, copyright, title;
    std::string outputFile;
    int audience, audioType, videoQuality;
    QKZ_AudioParams audioRecord{};
    QKZ_PCMBiteSrcHndle soundSource;
    QKZ_VidInfo videoInfo;
    QKZ_YbrImgSrcHndle pictureSource;
    std::unique_ptr<RealSdk> sdk;
    QKZ_SourceWatch sources;
    int picturesAsked = 0;
    int picturesWritten = 0;
};

// What the task reads of the command line and of the format option.
struct QKZ_RealTaskSettings {
    std::string destination;
    int audience = 6, audioType = 0, videoQuality = 0;
    bool verbose = false;
    std::optional<std::string> author, copyright, title;
    int clockSource = 1;  // 1 audio, 0 video
    bool inGiven = false;
    bool outGiven = false;
    std::string runtimeFolder;   // empty: searched
    std::ostream* log = nullptr;
    ProgressCallback frameProgress = nullptr;
    std::function<bool(const std::string& caption, int totalFrames)> openProgressWindow;
    std::function<void()> closeProgressWindow;
    // Called when the conversion completed: the window shows the whole run done.
    std::function<void()> completeProgressWindow;
    // Filled, when given, after a written output whose source file shrank under the run: the
    // output ends where the source did.
    QKZ_SourceShortfall* shortfall = nullptr;
};

void runRealMedia(QKZ_EDL& list, const QKZ_RealTaskSettings& settings);
