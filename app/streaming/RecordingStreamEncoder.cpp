/*
 * Each override packs its arguments into a Call and hands it to record, which works out the call's
 * number within its kind, decides whether it is the one chosen to fail, logs it and gives the
 * answer. The sample pointers are not read, and the order of calls is not checked.
 */
#include "app/streaming/RecordingStreamEncoder.h"

int RecordingStreamEncoder::record(Call call) {
    int seen = 0;
    for (const Call& c : log)
        if (c.kind == call.kind) ++seen;
    // The log still lacks this call, so seen + 1 is its own number: after failCall(kVideo, 3), two
    // logged pictures give 2 + 1 == 3.
    call.failed = failCount > 0 && call.kind == failKind && seen + 1 == failCount;
    log.push_back(call);
    return call.failed ? fail(qkz_stream::kInjected, "injected failure") : 0;
}

int RecordingStreamEncoder::open(const std::string& path, qkz_stream::Container c) {
    container = c;
    return record({kOpen, -1, 0, 0, path, false});
}

int RecordingStreamEncoder::addVideoStream(const qkz_stream::VideoSpec& spec) {
    videoSpec = spec;
    const int status = record({kAddVideo, streams, 0, 0, {}, false});
    // Video and audio share the counter, and a failed add leaves it unchanged.
    return status < 0 ? status : streams++;
}

int RecordingStreamEncoder::addAudioStream(const qkz_stream::AudioSpec& spec) {
    audioSpec = spec;
    const int status = record({kAddAudio, streams, 0, 0, {}, false});
    return status < 0 ? status : streams++;
}

int RecordingStreamEncoder::setTag(const std::string& key, const std::string& value) {
    return record({kSetTag, -1, 0, 0, key + "=" + value, false});
}

int RecordingStreamEncoder::begin() { return record({kBegin, -1, 0, 0, {}, false}); }

int RecordingStreamEncoder::writeVideo(int stream, const uint8_t*, int64_t bytes, int64_t time100ns) {
    return record({kVideo, stream, time100ns, bytes, {}, false});
}

int RecordingStreamEncoder::writeAudio(int stream, const int16_t*, int samples, int64_t time100ns) {
    return record({kAudio, stream, time100ns, samples, {}, false});
}

int RecordingStreamEncoder::finish() { return record({kFinish, -1, 0, 0, {}, false}); }

void RecordingStreamEncoder::abort() { record({kAbort, -1, 0, 0, {}, false}); }
