// The RealMedia call surface: the interfaces of the runtime module that turns pictures and sound
// into ".rm" files (tools/rmse3290.so in the runtime folder), its result codes and their names.
//
// Every object is reference counted in the usual way (QueryInterface, AddRef, Release; the last
// Release deletes it). Every call answers a 32-bit result code, negative for failure. Sample
// times are milliseconds. The module exports two C functions (RMSetDLLAccessPathFn,
// RMCreateJobFactoryFn); everything else is reached through the job factory.
#pragma once

#include <cstdint>
#include <string>

using RMResult = int32_t;

// Identifiers of interfaces and classes.
struct RMGuid {
    uint32_t a;
    uint32_t b;
    bool operator==(const RMGuid& o) const { return a == o.a && b == o.b; }
};

namespace qkz_rm {

// A few result codes the program tests or the runtime answers (the full table is statusName).
constexpr RMResult kOK = 0;
constexpr RMResult kNotImpl = int32_t(0x80004001u);
constexpr RMResult kNoInterface = int32_t(0x80004002u);
constexpr RMResult kPointer = int32_t(0x80004003u);
constexpr RMResult kAbort = int32_t(0x80004004u);
constexpr RMResult kFail = int32_t(0x80004005u);
constexpr RMResult kUnexpected = int32_t(0x8000FFFFu);
constexpr RMResult kOutOfMemory = int32_t(0x8007000Eu);
constexpr RMResult kInvalidParameter = int32_t(0x80070057u);

// The value of a named code; 0 for a name not in the table.
RMResult statusValue(const std::string& name);
// The name of a code ("PNR_FAIL"); empty for a code not in the table.
std::string statusName(RMResult status);
// The number of names in the table, and the ith (for checks of the table itself).
int statusCount();
const char* statusNameAt(int i);

// Interface identifiers.
constexpr RMGuid kIID_IUnknown{0x7a100000, 0};
constexpr RMGuid kIID_EventSink{0x7a100001, 1};
constexpr RMGuid kIID_EventManager{0x7a100002, 2};
constexpr RMGuid kIID_EncodingJob{0x7a100003, 3};
constexpr RMGuid kIID_Input{0x7a100004, 4};
constexpr RMGuid kIID_MediaInputPin{0x7a100005, 5};
constexpr RMGuid kIID_AudioFormat{0x7a100006, 6};
constexpr RMGuid kIID_VideoFormat{0x7a100007, 7};
constexpr RMGuid kIID_OutputProfile{0x7a100008, 8};
constexpr RMGuid kIID_MediaProfile{0x7a100009, 9};
constexpr RMGuid kIID_PropertyBag{0x7a10000a, 10};
constexpr RMGuid kIID_AudienceEnumerator{0x7a10000b, 11};
constexpr RMGuid kIID_Audience{0x7a10000c, 12};
constexpr RMGuid kIID_SampleAllocator{0x7a10000d, 13};
constexpr RMGuid kIID_MediaSample{0x7a10000e, 14};
constexpr RMGuid kIID_Destination{0x7a10000f, 15};
constexpr RMGuid kIID_StreamConfig{0x7a100010, 16};

// Sample flag: the last sample of a pin's stream.
constexpr uint32_t kSampleEndOfStream = 4;
// Video pin colour formats: bottom-up BGR24, and planar YUV 4:2:0 ("I420", top-down, even
// sides; see qkz_stream::PictureFormat).
constexpr uint32_t kColorFormatBGR24 = 0;
constexpr uint32_t kColorFormatI420 = 1;
// Event codes the job sends to its subscribers.
constexpr uint32_t kEventStarted = 0;
constexpr uint32_t kEventStopped = 1;

}  // namespace qkz_rm

class IRTAUnknown {
public:
    virtual RMResult QueryInterface(const RMGuid& iid, void** result) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IRTAUnknown() = default;
};

class IRTAEventSink : public IRTAUnknown {
public:
    virtual RMResult OnEvent(uint32_t code, uint64_t a, uint64_t b, uint64_t c) = 0;
};

class IRTAEventManager : public IRTAUnknown {
public:
    virtual RMResult Subscribe(IRTAEventSink* sink) = 0;
    virtual RMResult Unsubscribe(IRTAEventSink* sink) = 0;
};

class IRTAPropertyBag : public IRTAUnknown {
public:
    virtual RMResult SetString(const char* name, const char* value) = 0;
    virtual RMResult SetBool(const char* name, bool value) = 0;
    virtual RMResult SetUint(const char* name, uint32_t value) = 0;
    // Text of a property; kFail when it is not set.
    virtual RMResult GetString(const char* name, std::string& value) = 0;
};

class IRTAMediaSample : public IRTAUnknown {
public:
    virtual uint8_t* GetBuffer() = 0;
    virtual uint32_t GetSize() = 0;
    virtual RMResult SetTime(int64_t startMs, int64_t endMs) = 0;
    virtual RMResult SetSampleFlags(uint32_t flags) = 0;
};

class IRTASampleAllocator : public IRTAUnknown {
public:
    virtual RMResult AllocateSample(uint32_t bytes, IRTAMediaSample** sample) = 0;
};

class IRTAAudioFormat : public IRTAUnknown {
public:
    virtual RMResult SetSampleRate(uint32_t rate) = 0;
    virtual RMResult SetSampleFormat(uint32_t format) = 0;
    virtual RMResult SetChannelFormat(uint32_t format) = 0;
};

class IRTAVideoFormat : public IRTAUnknown {
public:
    virtual RMResult SetFrameDimensions(uint32_t width, uint32_t height) = 0;
    virtual RMResult SetColorFormat(uint32_t format) = 0;
    virtual RMResult SetFrameRate(double rate) = 0;
};

class IRTAMediaInputPin : public IRTAUnknown {
public:
    virtual RMResult SetPinEnabled(bool enabled) = 0;
    virtual RMResult EncodeSample(IRTAMediaSample* sample) = 0;
};

class IRTAInput : public IRTAUnknown {
public:
    // "audioInputPin" or "videoInputPin"; the result carries one reference.
    virtual RMResult GetUnknown(const char* name, IRTAUnknown** result) = 0;
};

class IRTADestination : public IRTAUnknown {};
class IRTAStreamConfig : public IRTAUnknown {};

class IRTAMediaProfile : public IRTAUnknown {
public:
    virtual RMResult SetString(const char* name, const char* value) = 0;
    virtual RMResult SetUint(const char* name, uint32_t value) = 0;
};

class IRTAAudience : public IRTAUnknown {
public:
    virtual RMResult GetName(std::string& name) = 0;
};

class IRTAAudienceEnumerator : public IRTAUnknown {
public:
    virtual RMResult SetProfileDirectory(const char* folder) = 0;
    virtual uint32_t GetAudienceCount() = 0;
    virtual RMResult GetAudience(uint32_t index, IRTAAudience** audience) = 0;
};

class IRTAOutputProfile : public IRTAUnknown {
public:
    virtual RMResult SetMediaProfile(IRTAMediaProfile* profile) = 0;
    virtual RMResult AddAudience(IRTAAudience* audience) = 0;
    virtual RMResult AddDestination(IRTADestination* destination) = 0;
};

class IRTAEncodingJob : public IRTAUnknown {
public:
    virtual RMResult GetEventManager(IRTAEventManager** manager) = 0;
    virtual RMResult SetInput(IRTAInput* input) = 0;
    virtual RMResult AddOutputProfile(IRTAOutputProfile* profile) = 0;
    virtual RMResult GetOutputProfile(uint32_t index, IRTAOutputProfile** profile) = 0;
    virtual RMResult GetMetaData(IRTAPropertyBag** bag) = 0;
    virtual RMResult StartEncoding(uint32_t mode) = 0;
    virtual RMResult StopEncoding() = 0;
};

class IRTAJobFactory : public IRTAUnknown {
public:
    // Classes made from nothing: the job, the sample allocator, the audience enumerator, a
    // property bag (identified by their interfaces).
    virtual RMResult CreateInstance(const RMGuid& iid, void** result) = 0;
    // Classes built from another object: an input, destination or stream configuration from a
    // property bag; an output profile from nothing; a media profile from an output profile.
    virtual RMResult BuildInstance(const RMGuid& iid, IRTAUnknown* from, void** result) = 0;
};

extern "C" {
using RMSetDLLAccessPathFn = RMResult (*)(const char* buffer);
using RMCreateJobFactoryFn = RMResult (*)(IRTAJobFactory** factory);
}
