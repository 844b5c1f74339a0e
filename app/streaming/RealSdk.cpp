/*
 * Finds the runtime folder, loads its modules, obtains a job factory and wraps the objects that
 * the factory makes. RealSdk's constructor runs five start-up steps in order, each relying on what
 * the earlier ones left: the folder, the modules, then the factory. The wrappers go through
 * createInstance or buildInstance, or take a reference from another wrapper's object, and share
 * RealSdk's single status field, which the latest stored result overwrites. A wrapper's
 * constructor cannot return failure, so callers test get() or hasInterface(). Wrappers must be
 * destroyed before the RealSdk they came from, because its destructor unloads the code behind
 * them.
 */
#include "app/streaming/RealSdk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "app/streaming/PlanarPicture.h"
#include "kernel/ErrorStack.h"
#include "kernel/Registry.h"

#ifndef VANTRO_RM_DIR
#define VANTRO_RM_DIR "/usr/local/lib/rm"
#endif
#ifndef VANTRO_RM_FROM_BIN
#define VANTRO_RM_FROM_BIN "../lib/rm"
#endif

// ---- RealSdk ----------------------------------------------------------------------------------

std::function<IRTAJobFactory*()>& RealSdk::factoryOverride() {
    // A function-local static is built on first use, so a test may set the hook before any RealSdk
    // exists, whatever the order of static initialisation.
    static std::function<IRTAJobFactory*()> hook;
    return hook;
}

RealSdk::RealSdk(const std::string& folder) : sdkDir(folder) {
    // The && chain stops at the first step that fails, so later steps never run without the folder
    // or module they need, and ready stays false.
    ready = initSdkdir() && initSessionDll() && initLoggingDll() && setDllAccessPath() && initClassFactory();
}

RealSdk::~RealSdk() {
    // The factory lives in the session module: release it before the module goes.
    if (factory) factory->Release();
    factory = nullptr;
    loggingDll.reset();
    sessionDll.reset();
}

// Builds the suffix that follows an error message. The status prints as unsigned, so -1 shows as
// 0xffffffff, and snprintf cuts a long name to fit the 96 bytes.
std::string RealSdk::statusText(RMResult s) {
    if (s >= 0) return {};
    char text[96];
    const std::string name = qkz_rm::statusName(s);
    if (name.empty())
        std::snprintf(text, sizeof text, "; RealSDK status 0x%08x (code=0x%08x)", unsigned(s), unsigned(s));
    else
        std::snprintf(text, sizeof text, "; RealSDK status 0x%08x (%s)", unsigned(s), name.c_str());
    return text;
}

bool RealSdk::check(const char* where, const std::string& what, RMResult s) {
    // Success is stored too, so a good call wipes out an earlier failure. Callers that need the
    // old status must read it before the next check.
    status = s;
    if (s >= 0) return true;
    qkzErrors().push(std::string(where) + ": " + what + statusText(s));
    return false;
}

// Pushes the text without a status and leaves the stored one alone. For example, where "A", what
// "b" and detail "c" give "A: b 'c'".
void RealSdk::report(const std::string& where, const char* what, const std::string* detail) {
    std::string text = where;
    if (what || detail) text += std::string(": ") + (what ? what : "");
    if (detail) text += " '" + *detail + "'";
    qkzErrors().push(text);
}

// Only stores the status and pushes no record. The wrappers' constructors decide whether to
// report, mostly by passing getStatus() on to check.
bool RealSdk::createInstance(const RMGuid& iid, void** result) {
    if (!factory) {
        // Without a factory there is no call to take a status from, so one is set here and the
        // caller does not read a stale success.
        status = qkz_rm::kUnexpected;
        return false;
    }
    status = factory->CreateInstance(iid, result);
    return status >= 0;
}

bool RealSdk::buildInstance(const RMGuid& iid, IRTAUnknown* from, void** result) {
    if (!factory) {
        status = qkz_rm::kUnexpected;
        return false;
    }
    status = factory->BuildInstance(iid, from, result);
    return status >= 0;
}

namespace {

// The runtime's session module is there.
bool holdsRuntime(const std::string& folder) {
    struct stat st;
    return ::stat((folder + "tools/rmse3290.so").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Settles sdkDir from the constructor's argument, the environment or the program's own location,
// in that order. The first two are taken without looking for the runtime there, so a wrong folder
// only shows when initSessionDll fails to load.
bool RealSdk::initSdkdir() {
    if (sdkDir.empty()) {
        const char* env = std::getenv("RTASDK_DIR");
        if (env && *env) {
            sdkDir = env;
            // With RTASDK_DIR set to "/opt/rm" or "/opt/rm/" this gives "/opt/rm/bin", and the
            // common ending below adds the last slash.
            if (sdkDir.back() != '/') sdkDir += '/';
            sdkDir += "bin";
        } else {
            // The program's own path, however long.
            std::vector<char> path(4096);
            ssize_t n;
            // readlink cuts a long path without an error and adds no NUL. A result that fills the
            // buffer may therefore be cut, so the buffer doubles from 4096 to 8192 and so on until
            // there is room to spare.
            while ((n = ::readlink("/proc/self/exe", path.data(), path.size())) >= ssize_t(path.size()))
                path.resize(path.size() * 2);
            if (n < 0) {
                // The message is copied before report runs, because building strings there could
                // change errno.
                const std::string text = std::strerror(errno);
                report("RealSdk.initSdkdir", text.c_str());
                return false;
            }
            const std::string program(path.data(), size_t(n));
            const size_t last = program.rfind('/');
            // Finds the slash before the program's folder. For "/opt/v/bin/prog" last is 10 and
            // parent is 6. A program directly under the root has last == 0, where last - 1 would
            // wrap round and find the same slash again, so that case counts as having no parent.
            const size_t parent = last == std::string::npos || last == 0 ? std::string::npos : program.rfind('/', last - 1);
            if (parent == std::string::npos) {
                report("RealSdk.initSdkdir", "Unable to determine RealMedia runtime location from:", &program);
                return false;
            }
            // The build tree's layout (<build>/lib/rm beside <build>/app), then the install
            // layout from the program's folder, then the prefix the program was built for.
            const std::string folder = program.substr(0, last);
            // Continuing the example, folder is "/opt/v/bin" and the first choice is
            // "/opt/v/lib/rm/".
            sdkDir = program.substr(0, parent + 1) + "lib/rm/";
            // The first folder that holds the runtime wins. If none does, sdkDir keeps the first
            // choice, and that is the path the later load failure reports.
            for (const std::string& candidate : {folder + "/" VANTRO_RM_FROM_BIN "/", std::string(VANTRO_RM_DIR "/")}) {
                if (holdsRuntime(sdkDir)) break;
                if (holdsRuntime(candidate)) sdkDir = candidate;
            }
        }
    }
    if (sdkDir.empty()) return false;
    // The rest of the class appends names such as "tools/..." directly to sdkDir, so it must end
    // in a slash.
    if (sdkDir.back() != '/') sdkDir += '/';
    return true;
}

bool RealSdk::initSessionDll() {
    const std::string path = sdkDir + "tools/rmse3290.so";
    sessionDll = std::make_unique<Dll>(path, true);
    if (sessionDll->isLoaded()) return true;
    // The record carries the full path, which shows where the folder search ended up.
    report("RealSdk.initSessionDll", "library load failure", &path);
    return false;
}

bool RealSdk::initLoggingDll() {
    const std::string path = sdkDir + "tools/rslo3290.so";
    loggingDll = std::make_unique<Dll>(path, true);
    if (loggingDll->isLoaded()) return true;
    report("RealSdk.initLoggingDll", "library load failure", &path);
    return false;
}

// Each += '\0' puts a real NUL inside the string, so its length must come from size(), not strlen.
// For "/r/" the first entry is "DT_Plugins=/r/plugins". The folder needs its trailing slash.
std::string RealSdk::accessPathBuffer(const std::string& folder) {
    std::string buffer;
    buffer += "DT_Plugins=" + folder + "plugins";
    buffer += '\0';
    buffer += "DT_Codecs=" + folder + "codecs";
    buffer += '\0';
    buffer += "DT_EncSDK=" + folder + "tools";
    buffer += '\0';
    buffer += "DT_Common=" + folder + "common";
    buffer += '\0';
    // This second NUL, straight after the one that ends the last entry, marks the end of the list.
    buffer += '\0';
    return buffer;
}

// Looks up the session module's entry point by name and hands it the folder list. The constructor
// runs this before it asks the module for a factory.
bool RealSdk::setDllAccessPath() {
    void* address = nullptr;
    if (!sessionDll || !sessionDll->getProc("SetDLLAccessPath", address) || !address) {
        report("RealSdk.setDllAccessPath", "getProc(SetDllAccessPath) failed");
        return false;
    }
    const std::string buffer = accessPathBuffer(sdkDir);
    status = reinterpret_cast<RMSetDLLAccessPathFn>(address)(buffer.data());
    if (status < 0) {
        // The buffer as given, its separators shown as '|' so that the record stays one text.
        std::string shown = buffer.substr(0, buffer.size() - 2);
        for (char& c : shown)
            if (c == '\0') c = '|';
        report("RealSdk.setDllAccessPath", "SetDllAccessPath failed", &shown);
        return false;
    }
    return true;
}

bool RealSdk::initClassFactory() {
    void* address = nullptr;
    // The entry point is looked up even when a test factory is set, so the hook replaces the call
    // but not the need for a loadable session module.
    if (!sessionDll || !sessionDll->getProc("RMACreateRMJobFactory", address) || !address) {
        report("initClassFactory", "Dll.getProc(RMACreateRMJobFactory) failed");
        return false;
    }
    if (factoryOverride()) {
        factory = factoryOverride()();
        status = factory ? qkz_rm::kOK : qkz_rm::kFail;
    } else {
        status = reinterpret_cast<RMCreateJobFactoryFn>(address)(&factory);
    }
    if (status < 0 || !factory) {
        // A call that reports success but gives no factory is turned into a failure, so that
        // getStatus() agrees with the false returned here.
        if (status >= 0) status = qkz_rm::kFail;
        report("initClassFactory", "rmsession.RMACreateRMJobFactory() failed");
        return false;
    }
    return true;
}

// ---- wrappers ---------------------------------------------------------------------------------

MediaSample::MediaSample(RealSdk& s, uint32_t size) : sdk(s) {
    IRTASampleAllocator* allocator = nullptr;
    if (!sdk.createInstance(qkz_rm::kIID_SampleAllocator, reinterpret_cast<void**>(&allocator)) || !allocator) {
        sdk.check("MediaSample", "createInstance(IRTASampleAllocator)",
                  sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        return;
    }
    const RMResult r = allocator->AllocateSample(size, &sample);
    // The allocator is released whether or not the allocation worked, since nothing after this
    // uses it.
    allocator->Release();
    if (!sdk.check("MediaSample", "AllocateSample", r) || !sample) {
        sample = nullptr;
        return;
    }
    // iface and sample are two views of one reference. The base destructor releases it through
    // iface, so sample must not be released as well.
    iface = sample;
    bytes = size;
}

bool MediaSample::setTime(int64_t startMs, int64_t endMs) {
    return sample && sdk.check("MediaSample", "SetTime", sample->SetTime(startMs, endMs));
}

bool MediaSample::setSampleFlags(uint32_t flags) {
    return sample && sdk.check("MediaSample", "SetSampleFlags", sample->SetSampleFlags(flags));
}

Audience::Audience(RealSdk& sdk, IRTAAudienceEnumerator* enumerator, uint32_t index) {
    // A null enumerator is given the status kPointer instead of being called. Failure here goes to
    // std::cerr and the stored status, not to the error stack.
    const RMResult r = enumerator ? enumerator->GetAudience(index, &audience) : qkz_rm::kPointer;
    sdk.setStatus(r);
    if (r < 0 || !audience) {
        audience = nullptr;
        std::cerr << "Audience(): GetAudience(" << index << ") failed" << std::endl;
        return;
    }
    iface = audience;
    audience->GetName(cachedName);
}

AudienceEnumerator::AudienceEnumerator(RealSdk& sdk) {
    if (!sdk.createInstance(qkz_rm::kIID_AudienceEnumerator, reinterpret_cast<void**>(&enumerator))) {
        sdk.check("AudienceEnumerator", "CreateInstance", sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        enumerator = nullptr;
        return;
    }
    iface = enumerator;
    const std::string folder = sdk.getSdkDir() + "audiences";
    if (!sdk.check("AudienceEnumerator", "SetProfileDirectory", enumerator->SetProfileDirectory(folder.c_str()))) {
        // The object exists but is no use without its profile folder. It is released here, and
        // iface must be cleared too, or the base destructor would release it a second time.
        enumerator->Release();
        enumerator = nullptr;
        iface = nullptr;
    }
}

PropertyBag::PropertyBag(RealSdk& s) : sdk(s) {
    if (!sdk.createInstance(qkz_rm::kIID_PropertyBag, reinterpret_cast<void**>(&bag))) {
        sdk.check("PropertyBag", "CreateInstance", sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        bag = nullptr;
        return;
    }
    iface = bag;
}

// No AddRef is made: the caller hands over its reference and must not release it. A null bag is
// accepted and leaves an empty wrapper.
PropertyBag::PropertyBag(RealSdk& s, IRTAPropertyBag* adopted) : sdk(s), bag(adopted) { iface = bag; }

bool PropertyBag::setString(const char* name, const std::string& text) {
    // This test comes before the one for a missing bag, so an empty text succeeds even then, and
    // changed is not touched.
    if (text.empty()) return true;
    if (!bag) return false;
    sdk.setStatus(bag->SetString(name, text.c_str()));
    // Set whenever the bag was called, even if the call failed. It records an attempt, not a
    // success.
    changed = true;
    return sdk.getStatus() >= 0;
}

bool PropertyBag::setBool(const char* name, bool flag) {
    if (!bag) return false;
    sdk.setStatus(bag->SetBool(name, flag));
    changed = true;
    return sdk.getStatus() >= 0;
}

// Keeps only the base's reference and no typed pointer, so hasInterface() is how a caller learns
// whether the build worked.
StreamConfig::StreamConfig(RealSdk& sdk, PropertyBag& bag) {
    IRTAStreamConfig* config = nullptr;
    if (sdk.buildInstance(qkz_rm::kIID_StreamConfig, bag.get(), reinterpret_cast<void**>(&config)))
        iface = config;
    else
        sdk.check("StreamConfig", "BuildInstance", sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
}

OutputProfile::OutputProfile(RealSdk& sdk) {
    if (!sdk.buildInstance(qkz_rm::kIID_OutputProfile, nullptr, reinterpret_cast<void**>(&profile))) {
        sdk.check("OutputProfile", "buildInstance failed", sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        profile = nullptr;
        return;
    }
    iface = profile;
}

OutputProfile::OutputProfile(RealSdk&, IRTAOutputProfile* adopted) : profile(adopted) { iface = profile; }

MediaProfile::MediaProfile(RealSdk& s, OutputProfile& output) : sdk(s) {
    // Pushes no record of its own. With an empty output profile nothing is called and the stored
    // status stays as it was, so callers must test get() or hasInterface().
    if (!output.get() ||
        !sdk.buildInstance(qkz_rm::kIID_MediaProfile, output.get(), reinterpret_cast<void**>(&profile))) {
        profile = nullptr;
        return;
    }
    iface = profile;
}

bool MediaProfile::setString(const char* name, const char* text) {
    if (!profile) return false;
    sdk.setStatus(profile->SetString(name, text));
    return sdk.getStatus() >= 0;
}

bool MediaProfile::setUint(const char* name, uint32_t value) {
    if (!profile) return false;
    sdk.setStatus(profile->SetUint(name, value));
    return sdk.getStatus() >= 0;
}

Input::Input(RealSdk& sdk, PropertyBag& bag) {
    if (!bag.get() || !sdk.buildInstance(qkz_rm::kIID_Input, bag.get(), reinterpret_cast<void**>(&input))) {
        // With an empty bag the build is skipped and the stored status may be an old success.
        // kFail then takes its place, so the failure is still recorded.
        sdk.check("Input", "BuildInstance", sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        input = nullptr;
        return;
    }
    iface = input;
}

Destination::Destination(RealSdk& sdk, PropertyBag& bag) {
    if (!bag.get() ||
        !sdk.buildInstance(qkz_rm::kIID_Destination, bag.get(), reinterpret_cast<void**>(&destination))) {
        sdk.check("Destination", "BuildInstance", sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        destination = nullptr;
        return;
    }
    iface = destination;
}

// Reaches the pin in two steps: the input gives a general object by name, which is then asked for
// the pin interface. An empty input leaves the pin null without a record.
MediaInputPin::MediaInputPin(RealSdk& s, Input& input, const char* name, const char* where) : sdk(s) {
    if (!input.get()) return;
    IRTAUnknown* unknown = nullptr;
    if (!sdk.check(where, "GetUnknown", input.get()->GetUnknown(name, &unknown)) || !unknown) return;
    const RMResult r = unknown->QueryInterface(qkz_rm::kIID_MediaInputPin, reinterpret_cast<void**>(&pin));
    // The pin came with its own reference, so the general object can go at once, whatever the
    // query answered.
    unknown->Release();
    if (!sdk.check(where, "QueryInterface", r) || !pin) {
        pin = nullptr;
        return;
    }
    iface = pin;
}

bool MediaInputPin::enable() { return pin && sdk.check("MediaInputPin", "SetPinEnabled", pin->SetPinEnabled(true)); }

RMResult MediaInputPin::encodeSample(MediaSample& sample) {
    // This early answer is not stored in the RealSdk, so callers must look at the return value. A
    // real call stores its status but pushes no record.
    if (!pin || !sample.get()) return qkz_rm::kPointer;
    const RMResult r = pin->EncodeSample(sample.get());
    sdk.setStatus(r);
    return r;
}

AudioPin::AudioPin(RealSdk& s, Input& input) : MediaInputPin(s, input, "audioInputPin", "AudioPin") {}

AudioPin::~AudioPin() {
    // format is a second reference, apart from the pin's. This destructor runs before the base's,
    // so format goes first and the pin after it.
    if (format) format->Release();
}

bool AudioPin::ensurePinFormat() {
    // Asks for the format interface once and keeps it. Asking again would overwrite the pointer
    // and lose a reference.
    if (format) return true;
    if (!pin) return false;
    if (!sdk.check("AudioPin", "QueryInterface", pin->QueryInterface(qkz_rm::kIID_AudioFormat, reinterpret_cast<void**>(&format)))) {
        format = nullptr;
        return false;
    }
    return format != nullptr;
}

// Maps the stream's mode to a channel count and a channel format, then describes the samples to
// the pin. The && chain stops at the first setting refused.
bool AudioPin::initialise(const QKZ_AudioParams& audio) {
    uint32_t channelFormat;
    switch (audio.mode) {
        case QKZ_MODE_SINGLE_CHANNEL:
        case QKZ_MODE_LSF_SINGLE_CHANNEL:
        case QKZ_MODE_AC3_C:
            channelCount = 1;
            channelFormat = 4;
            break;
        case QKZ_MODE_STEREO:
        case QKZ_MODE_JOINT_STEREO:
        case QKZ_MODE_DUAL_CHANNEL:
        case QKZ_MODE_LSF_STEREO:
        case QKZ_MODE_LSF_JOINT_STEREO:
        case QKZ_MODE_LSF_DUAL_CHANNEL:
        // The AC3 modes with more than two channels are also described as two:
        // QKZ_MODE_AC3_L_C_R_SL_SR gives channelCount 2 and channelFormat 3.
        case QKZ_MODE_AC3_CH1_CH2:
        case QKZ_MODE_AC3_L_R:
        case QKZ_MODE_AC3_L_C_R:
        case QKZ_MODE_AC3_L_R_S:
        case QKZ_MODE_AC3_L_C_R_S:
        case QKZ_MODE_AC3_L_R_SL_SR:
        case QKZ_MODE_AC3_L_C_R_SL_SR:
            channelCount = 2;
            channelFormat = 3;
            break;
        default: {
            // Codes that name no channel mode.
            const std::string mode = std::to_string(audio.mode);
            sdk.report("AudioPin.initialise", "AudioMode not handled", &mode);
            return false;
        }
    }
    // channelCount is already set at this point, so channels() can be non-zero although initialise
    // failed.
    if (!ensurePinFormat()) return false;
    return sdk.check("AudioPin.initialise", "SetSampleRate", format->SetSampleRate(uint32_t(audio.samplingFreq))) &&
           sdk.check("AudioPin.initialise", "SetSampleFormat", format->SetSampleFormat(0x408)) &&
           sdk.check("AudioPin.initialise", "SetChannelFormat", format->SetChannelFormat(channelFormat));
}

VideoPin::VideoPin(RealSdk& s, Input& input) : MediaInputPin(s, input, "videoInputPin", "VideoPin") {}

VideoPin::~VideoPin() {
    if (format) format->Release();
}

bool VideoPin::ensurePinFormat() {
    if (format) return true;
    if (!pin) return false;
    if (!sdk.check("VideoPin", "QueryInterface", pin->QueryInterface(qkz_rm::kIID_VideoFormat, reinterpret_cast<void**>(&format)))) {
        format = nullptr;
        return false;
    }
    return format != nullptr;
}

bool VideoPin::initialise(const QKZ_VidInfo& video) {
    // Stored before anything can fail, so frameRate() answers even without a format. Widening
    // keeps the float's value: 29.97f becomes about 29.9699993.
    rate = double(video.frameRate);
    if (!ensurePinFormat()) return false;
    // The decision is kept for planar(), so whoever fills the samples uses the same layout that
    // the pin is told about here.
    planarInput = qkz_stream::planarSize(video.width, video.height);
    const uint32_t colour = planarInput ? qkz_rm::kColorFormatI420 : qkz_rm::kColorFormatBGR24;
    return sdk.check("VideoPin.initialise", "SetFrameDimensions",
                     format->SetFrameDimensions(uint32_t(video.width), uint32_t(video.height))) &&
           sdk.check("VideoPin.initialise", "SetColorFormat", format->SetColorFormat(colour)) &&
           sdk.check("VideoPin.initialise", "SetFrameRate", format->SetFrameRate(rate));
}

// ---- EventSink --------------------------------------------------------------------------------

RMResult EventSink::QueryInterface(const RMGuid& iid, void** result) {
    if (!result) return qkz_rm::kPointer;
    // Only the event sink's own identifier is answered. On refusal *result is left untouched, so
    // the caller must go by the status.
    if (!(iid == qkz_rm::kIID_EventSink)) return qkz_rm::kFail;
    AddRef();
    *result = static_cast<IRTAEventSink*>(this);
    return qkz_rm::kOK;
}

// The count starts at 0, not 1, so the creator must call AddRef before sharing the sink. Otherwise
// the first AddRef and Release pair of another holder would delete it.
uint32_t EventSink::AddRef() { return ++refs; }

uint32_t EventSink::Release() {
    // The new count is copied first, because the members may not be read once the object is
    // deleted. The sink must come from new.
    const uint32_t left = --refs;
    if (left == 0) delete this;
    return left;
}

RMResult EventSink::OnEvent(uint32_t code, uint64_t, uint64_t, uint64_t) {
    // Flags are only ever raised here, so a poller that looks late still sees the event. Other
    // codes are ignored and answered with kOK.
    if (code == qkz_rm::kEventStarted) started = true;
    else if (code == qkz_rm::kEventStopped) stopped = true;
    else if (code == 4) other = true;
    return qkz_rm::kOK;
}
