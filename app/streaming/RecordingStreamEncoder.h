// The recording form of the encoding layer: encodes nothing and writes no file, but logs every
// call (its kind, stream, time and size) so that tests can read the order and the times in
// which a surface hands over its samples, and fails a chosen call on request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/streaming/StreamEncoder.h"

class RecordingStreamEncoder : public StreamEncoder {
public:
    enum Kind { kOpen, kAddVideo, kAddAudio, kSetTag, kBegin, kVideo, kAudio, kFinish, kAbort };

    struct Call {
        Kind kind = kOpen;
        int stream = -1;
        int64_t time = 0;   // 100-ns units (writes)
        int64_t size = 0;   // bytes of a picture, samples per channel of a sound block
        std::string text;   // the path, or "key=value" of a tag
        bool failed = false;
    };

    // The calls so far, in order.
    const std::vector<Call>& calls() const { return log; }
    // The countth call (from 1) of kind answers kInjected; 0 fails none.
    void failCall(Kind kind, int count) {
        failKind = kind;
        failCount = count;
    }
    // The specs given to the add calls.
    qkz_stream::VideoSpec videoSpec;
    qkz_stream::AudioSpec audioSpec;
    qkz_stream::Container container = qkz_stream::Container::kASF;

    int open(const std::string& path, qkz_stream::Container c) override;
    int addVideoStream(const qkz_stream::VideoSpec& spec) override;
    int addAudioStream(const qkz_stream::AudioSpec& spec) override;
    int setTag(const std::string& key, const std::string& value) override;
    int begin() override;
    int writeVideo(int stream, const uint8_t* picture, int64_t bytes, int64_t time100ns) override;
    int writeAudio(int stream, const int16_t* pcm, int samples, int64_t time100ns) override;
    int finish() override;
    void abort() override;

private:
    int record(Call call);

    std::vector<Call> log;
    Kind failKind = kOpen;
    int failCount = 0;
    int streams = 0;
};
