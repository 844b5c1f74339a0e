// The one place where pictures and sound become compressed streams in a container file: the
// layer under the Windows Media and RealMedia surfaces.
//
// A caller opens a file with a container, adds at most one video and one audio stream, sets
// text tags, then writes pictures (24-bit B,G,R rows stored bottom-up, or planar YUV 4:2:0)
// and interleaved 16-bit PCM with their times in 100-ns units, and finishes (trailer written,
// file closed) or aborts
// (file closed as it is; the caller removes it). Calls answer a status: 0 on success, negative
// on failure (lastError() then holds a text). No operation pushes on the error stack: the
// surfaces above decide what a failure means to the user.
//
// Two forms: the FFmpeg form (createFFmpegStreamEncoder) encodes; the recording form
// (RecordingStreamEncoder.h) only logs the calls, for the schedule tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qkz_stream {

enum class Container { kASF, kRM };
enum class VideoCodec { kWMV1, kWMV2, kRV20 };
enum class AudioCodec { kWMAV2, kAC3, kReal144 };

// Failure statuses of the layer's own (an FFmpeg failure answers FFmpeg's negative code).
constexpr int kBadState = -0x51000001;     // a call out of order (write before open, ...)
constexpr int kBadArgument = -0x51000002;  // a size, rate or count the stream cannot take
constexpr int kInjected = -0x51000003;     // the recording form's chosen failure
constexpr int kUnavailable = -0x51000004;  // the encoding libraries could not be loaded

// What writeVideo takes: 24-bit B,G,R rows stored bottom-up (3 bytes a pixel), or planar
// YUV 4:2:0 in studio range stored top-down as "I420" (the luma plane, then the half-size Cb
// and Cr planes, each row packed; even sides only; 3/2 bytes a pixel). I420 is what a decoded
// MPEG picture already is: it reaches the encoder without a colour conversion.
enum class PictureFormat { kBGR24, kI420 };

// Bytes of one picture of the format (0 for I420 with an odd side).
int64_t pictureBytes(PictureFormat format, int width, int height);

struct VideoSpec {
    VideoCodec codec = VideoCodec::kWMV1;
    PictureFormat input = PictureFormat::kBGR24;
    int width = 0;         // encoded size; even, 16 .. 4096
    int height = 0;
    int inputWidth = 0;    // size of the pictures written; scaled to width x height
    int inputHeight = 0;
    int64_t rateNum = 25;  // exact frame rate rateNum / rateDen frames per second
    int64_t rateDen = 1;
    int bitRate = 0;       // bit/s
    int maxBitRate = 0;    // bit/s the rate may not exceed over a two-second buffer; 0: no ceiling
    int keyIntervalMs = 0; // time between key frames; 0 lets the encoder choose
    int startCreditMs = 0; // with a ceiling: the buffer's start, in ms of maxBitRate; 0: the encoder's own
    // Shape of one encoded sample (width / height) for a container that records it (ASF), so
    // that the picture is shown at its source's display aspect; 0: square samples, not recorded.
    int64_t sampleAspectNum = 0;
    int64_t sampleAspectDen = 0;
};

struct AudioSpec {
    AudioCodec codec = AudioCodec::kWMAV2;
    int sampleRate = 0;       // encoded rate (Hz) and channels (1 or 2)
    int channels = 0;
    int bitRate = 0;          // bit/s
    int inputSampleRate = 0;  // rate and channels of the PCM written
    int inputChannels = 0;
};

}  // namespace qkz_stream

class StreamEncoder {
public:
    StreamEncoder() = default;
    virtual ~StreamEncoder() = default;
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;

    // Chooses the container for path; the file is created (or emptied) at begin(). Callers
    // write to a fresh temporary name of their own and rename it when finished.
    virtual int open(const std::string& path, qkz_stream::Container container) = 0;
    // After open, before begin. Answer: the stream's number (0 or more) or a failure status.
    virtual int addVideoStream(const qkz_stream::VideoSpec& spec) = 0;
    virtual int addAudioStream(const qkz_stream::AudioSpec& spec) = 0;
    // A text tag of the file ("title", "author", "copyright", ...): UTF-8; before begin.
    virtual int setTag(const std::string& key, const std::string& value) = 0;
    // Opens the encoders and writes the container's header.
    virtual int begin() = 0;
    // One picture of inputWidth x inputHeight in the stream's input format (pictureBytes
    // bytes); its time in 100-ns units, rounded to the nearest frame of the stream's rate.
    virtual int writeVideo(int stream, const uint8_t* picture, int64_t bytes, int64_t time100ns) = 0;
    // samples per channel of interleaved s16 at the input rate and channels. The sound runs on
    // from the first write's time without gaps.
    virtual int writeAudio(int stream, const int16_t* pcm, int samples, int64_t time100ns) = 0;
    // Flushes the encoders, writes the trailer (ASF: with its index) and closes the file.
    virtual int finish() = 0;
    // Closes the file without finishing it; safe at any time, also after a failure.
    virtual void abort() = 0;

    const std::string& lastError() const { return error; }

protected:
    int fail(int status, const std::string& text) {
        error = text;
        return status;
    }
    std::string error;
};

// The encoding form over FFmpeg's libraries.
std::unique_ptr<StreamEncoder> createFFmpegStreamEncoder();

// "asf" or "rm"; the codec names as ffprobe prints them ("wmv1", "wmav2", "rv20", "ac3",
// "ra_144").
const char* qkzContainerName(qkz_stream::Container container);
