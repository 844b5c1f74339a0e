// Access to the RealMedia runtime: RealSdk finds the runtime folder, loads the session and
// logging modules, gives the runtime its access path and obtains the job factory; it keeps the
// status of the last call and turns failures into error records ("where: what; RealSDK status
// 0x... (NAME)"). Around it, one small wrapper per interface (IRTA_wrapper and its family) that
// owns one reference and releases it in its destructor.
//
// Everything here runs on the calling thread and reports on its error stack; nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/streaming/RMSdk.h"
#include "decode/mpeg/audio/AudioParams.h"
#include "decode/mpeg/video/VidInfo.h"

class Dll;

class RealSdk {
public:
    // folder: the runtime folder ending in '/', or empty to search (RTASDK_DIR + "/bin/", else
    // the parent of the program's folder + "lib/rm/").
    explicit RealSdk(const std::string& folder);
    ~RealSdk();
    RealSdk(const RealSdk&) = delete;
    RealSdk& operator=(const RealSdk&) = delete;

    bool isReady() const { return ready; }
    const std::string& getSdkDir() const { return sdkDir; }
    RMResult getStatus() const { return status; }
    void setStatus(RMResult s) { status = s; }

    // Make a class from nothing / build one from another object; store the status, true when
    // not negative.
    bool createInstance(const RMGuid& iid, void** result);
    bool buildInstance(const RMGuid& iid, IRTAUnknown* from, void** result);

    // Stores s; a negative one pushes "where: what" + statusText(s) and answers false.
    bool check(const char* where, const std::string& what, RMResult s);
    // Pushes "where" [": what" [" 'detail'"]].
    void report(const std::string& where, const char* what = nullptr, const std::string* detail = nullptr);

    // "; RealSDK status 0x%08x (NAME)" for a negative status, " (code=0x%08x)" in place of the
    // name when the code is not in the table; empty for a status that is not negative.
    static std::string statusText(RMResult s);
    std::string lastStatusText() const { return statusText(status); }

    // The start-up steps (public for tests; the constructor runs them in order).
    bool initSdkdir();
    bool initSessionDll();
    bool initLoggingDll();
    bool setDllAccessPath();
    bool initClassFactory();

    // The four-entry access path buffer for a folder (NULs inside, a final NUL).
    static std::string accessPathBuffer(const std::string& folder);

    // Tests: when set, initClassFactory takes its factory from here (one reference) instead of
    // the session module, whose entry point must still exist.
    static std::function<IRTAJobFactory*()>& factoryOverride();

private:
    RMResult status = 0;
    bool ready = false;
    std::string sdkDir;
    std::unique_ptr<Dll> sessionDll;
    std::unique_ptr<Dll> loggingDll;
    IRTAJobFactory* factory = nullptr;
};

// Base of the wrappers: one interface reference, released on destruction.
class IRTA_wrapper {
public:
    IRTA_wrapper() = default;
    virtual ~IRTA_wrapper() {
        if (iface) iface->Release();
    }
    IRTA_wrapper(const IRTA_wrapper&) = delete;
    IRTA_wrapper& operator=(const IRTA_wrapper&) = delete;
    bool hasInterface() const { return iface != nullptr; }

protected:
    IRTAUnknown* iface = nullptr;
};

class MediaSample : public IRTA_wrapper {
public:
    MediaSample(RealSdk& sdk, uint32_t bytes);
    IRTAMediaSample* get() const { return static_cast<IRTAMediaSample*>(sample); }
    uint8_t* buffer() const { return sample ? sample->GetBuffer() : nullptr; }
    uint32_t size() const { return bytes; }
    bool setTime(int64_t startMs, int64_t endMs);
    bool setSampleFlags(uint32_t flags);

private:
    RealSdk& sdk;
    IRTAMediaSample* sample = nullptr;
    uint32_t bytes = 0;
};

class Audience : public IRTA_wrapper {
public:
    Audience(RealSdk& sdk, IRTAAudienceEnumerator* enumerator, uint32_t index);
    IRTAAudience* get() const { return audience; }
    const std::string& name() const { return cachedName; }

private:
    IRTAAudience* audience = nullptr;
    std::string cachedName;
};

class AudienceEnumerator : public IRTA_wrapper {
public:
    explicit AudienceEnumerator(RealSdk& sdk);
    uint32_t count() const { return enumerator ? enumerator->GetAudienceCount() : 0; }
    IRTAAudienceEnumerator* get() const { return enumerator; }

private:
    IRTAAudienceEnumerator* enumerator = nullptr;
};

class PropertyBag : public IRTA_wrapper {
public:
    explicit PropertyBag(RealSdk& sdk);
    // Adopts a bag with one reference (the job's metadata).
    PropertyBag(RealSdk& sdk, IRTAPropertyBag* adopted);
    IRTAPropertyBag* get() const { return bag; }
    // An empty text is not set and counts as success.
    bool setString(const char* name, const std::string& text);
    bool setBool(const char* name, bool flag);
    bool changed = false;

private:
    RealSdk& sdk;
    IRTAPropertyBag* bag = nullptr;
};

class StreamConfig : public IRTA_wrapper {
public:
    StreamConfig(RealSdk& sdk, PropertyBag& bag);
};

class OutputProfile : public IRTA_wrapper {
public:
    explicit OutputProfile(RealSdk& sdk);                   // built new
    OutputProfile(RealSdk& sdk, IRTAOutputProfile* adopted); // the job's, one reference
    IRTAOutputProfile* get() const { return profile; }

private:
    IRTAOutputProfile* profile = nullptr;
};

class MediaProfile : public IRTA_wrapper {
public:
    MediaProfile(RealSdk& sdk, OutputProfile& output);
    IRTAMediaProfile* get() const { return profile; }
    bool setString(const char* name, const char* text);
    bool setUint(const char* name, uint32_t value);

private:
    RealSdk& sdk;
    IRTAMediaProfile* profile = nullptr;
};

class Input : public IRTA_wrapper {
public:
    Input(RealSdk& sdk, PropertyBag& bag);
    IRTAInput* get() const { return input; }

private:
    IRTAInput* input = nullptr;
};

class Destination : public IRTA_wrapper {
public:
    Destination(RealSdk& sdk, PropertyBag& bag);
    IRTADestination* get() const { return destination; }

private:
    IRTADestination* destination = nullptr;
};

class MediaInputPin : public IRTA_wrapper {
public:
    // name: "audioInputPin" or "videoInputPin"; where: the class name for reports.
    MediaInputPin(RealSdk& sdk, Input& input, const char* name, const char* where);
    IRTAMediaInputPin* get() const { return pin; }
    bool enable();
    RMResult encodeSample(MediaSample& sample);

protected:
    RealSdk& sdk;
    IRTAMediaInputPin* pin = nullptr;
};

class AudioPin : public MediaInputPin {
public:
    AudioPin(RealSdk& sdk, Input& input);
    ~AudioPin() override;
    bool ensurePinFormat();
    bool initialise(const QKZ_AudioParams& audio);
    int channels() const { return channelCount; }

private:
    IRTAAudioFormat* format = nullptr;
    int channelCount = 0;
};

class VideoPin : public MediaInputPin {
public:
    VideoPin(RealSdk& sdk, Input& input);
    ~VideoPin() override;
    bool ensurePinFormat();
    // Pictures of even sides are described as I420, others as bottom-up BGR24.
    bool initialise(const QKZ_VidInfo& video);
    double frameRate() const { return rate; }
    // Whether the pin takes I420 (decided by initialise).
    bool planar() const { return planarInput; }

private:
    IRTAVideoFormat* format = nullptr;
    double rate = 0.0;
    bool planarInput = false;
};

// The job's event sink: counted like every interface; the last Release deletes it. The flags are
// set by the runtime (possibly from a thread of its own) and polled by the job.
class EventSink : public IRTAEventSink {
public:
    RMResult QueryInterface(const RMGuid& iid, void** result) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    RMResult OnEvent(uint32_t code, uint64_t, uint64_t, uint64_t) override;

    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> other{false};

private:
    std::atomic<uint32_t> refs{0};
};
