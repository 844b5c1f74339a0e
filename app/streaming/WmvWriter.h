// Turns the pictures and sound of a whole edit decision list into a Windows Media file through
// the writer of the Windows Media call surface. Calls in this order: a constructor, init,
// setOutputFile, setAuthor, setCopyright, setTitle, configure, convert; then the destructor.
//
// Every operation works only while the writer is ok and makes it not ok on failure, pushing
// "MPEG->WMF:  ..." messages (with "; WMFSDK status 0x%08x" after a failed call of the surface)
// on the calling thread's error stack; warnings of the conversion go on the warning stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/streaming/WMSdk.h"
#include "app/streaming/WmvProfile.h"
#include "kernel/ErrorStack.h"
#include "decode/mpeg/audio/AudioParams.h"
#include "decode/mpeg/video/VidInfo.h"
#include "edit/sources/PCMBiteSrc.h"
#include "edit/sources/YbrImgSrc.h"

// The progress callback of the front end: argument passed back, count so far; non-zero stops.
using ProgressCallback = int32_t (*)(void* argument, int32_t count);

class QKZ_BGRImage;

class QKZ_WmvWriter {
public:
    // From a ".prx" file, or from a system profile identifier.
    explicit QKZ_WmvWriter(const std::string& profilePath);
    explicit QKZ_WmvWriter(const WMGuid& systemProfile);
    ~QKZ_WmvWriter();
    QKZ_WmvWriter(const QKZ_WmvWriter&) = delete;
    QKZ_WmvWriter& operator=(const QKZ_WmvWriter&) = delete;

    // Shares the two sources and copies the list's video and audio records.
    void init(const QKZ_YbrImgSrcHndle& pictures, const QKZ_VidInfo& video, const QKZ_PCMBiteSrcHndle& sound,
              const QKZ_AudioParams& audio);
    // UTF-8 name, at most 1023 UTF-16 units.
    void setOutputFile(const std::string& name);
    // Null is ignored. UTF-8; at most 511 UTF-16 units (checked by configure).
    void setAuthor(const char* text);
    void setCopyright(const char* text);
    void setTitle(const char* text);
    // Describes the inputs to the surface; false on failure ("check configuration"), or at once
    // and without a message when the sources cannot feed a file (checkSources).
    bool configure();
    // Pulls every picture and 0.1-s bite in time order and writes them; callback(argument,
    // frames so far) every 10 frames, non-zero ends the material early (still a finished file).
    bool convert(ProgressCallback callback, void* argument);

    bool isOk() const { return ok; }
    HRESULT getStatus() const { return status; }
    uint32_t getAudioProblems() const { return audioProblems; }

    // Clears width x height x bytesPerPixel bytes of destination and copies source row r to
    // destination row height - 1 - r.
    static void copyFrameBottomUp(uint8_t* destination, const uint8_t* source, int width, int height,
                                  int bytesPerPixel);
    // Samples per bite / sampling rate of the sound source, in seconds; 0 without one.
    float biteDuration();
    // The files the sources read: convert stops, keeping what it wrote as a finished file, when
    // one of them is shorter than it was here (cut short while the file was written), instead of
    // filling the rest with stand-in pictures and silence.
    void watchSourceFiles(const std::vector<std::string>& files);
    // Whether convert stopped at a source file that shrank; the pictures it wrote and the
    // pictures the list asked.
    bool stoppedAtShrunkSource() const { return sourceShrank; }
    int getPicturesWritten() const { return picturesWritten; }
    int getPicturesAsked() const { return picturesAsked; }

private:
    void construct();
    bool checkSources();
    void setUpInputs();
    void setAudioInput();
    void setVideoInput();
    bool setMetadata();
    void setText(std::unique_ptr<std::string>& field, const char* text, const char* failure);
    void reportAudioProblem(int frame);
    void reportVideoProblem(int frame);
    std::string statusSuffix() const;
    void pushMessage(const std::string& text);
    bool aSourceShrank() const;
    bool stopsAtShrunkSource(QKZ_ErrorMark& mark);

    std::unique_ptr<QKZ_WaveFormat> audioFormat;
    QKZ_AudioParams audioParams{0, 0, 0, 1};
    uint32_t audioInput = 0;
    IWMInputMediaProps* audioProps = nullptr;
    QKZ_PCMBiteSrcHndle soundSource;
    QKZ_MediaType audioType;
    std::unique_ptr<std::string> author;
    std::unique_ptr<std::string> copyright;
    std::string message;
    uint32_t frameBytes = 0;
    // Pictures of even sides go to the writer as I420, straight from the decoder's planes;
    // others as bottom-up BGR.
    bool planarInput = false;
    uint32_t audioProblems = 0;
    uint32_t videoProblems = 0;
    bool ok = true;
    HRESULT status = 0;
    std::unique_ptr<std::string> title;
    std::unique_ptr<QKZ_VideoInfo> videoFormat;
    QKZ_VidInfo videoRecord;
    uint32_t videoInput = 0;
    IWMInputMediaProps* videoProps = nullptr;
    QKZ_YbrImgSrcHndle pictureSource;
    QKZ_MediaType videoType;
    std::string warning;
    std::unique_ptr<QKZ_WmvProfile> profile;
    IWMWriter* writer = nullptr;
    int32_t frameDuration = 0;
    std::vector<std::pair<std::string, int64_t>> watchedFiles;  // name, size when watched
    bool sourceShrank = false;
    int picturesWritten = 0;
    int picturesAsked = 0;
};
