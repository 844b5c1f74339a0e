// The Windows Media call surface that the writer, the profile and the indexer use, built in
// process over the streaming encoder layer: a profile manager, a writer and an indexer with
// counted references and 32-bit statuses (0 success, negative failure).
//
// Texts are UTF-16 (char16_t, zero-terminated). System profiles are named by identifiers of
// this program's own, one per profile number (systemProfileId). Media-type blocks carry the
// fields the writer sets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/streaming/StreamEncoder.h"
#include "app/streaming/WmvProfileTable.h"

using HRESULT = int32_t;

struct WMGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    bool operator==(const WMGuid& o) const;
};

namespace qkz_wm {

constexpr HRESULT kOK = 0;
constexpr HRESULT kEPointer = HRESULT(0x80004003);      // E_POINTER
constexpr HRESULT kENoInterface = HRESULT(0x80004002);  // E_NOINTERFACE
constexpr HRESULT kEFail = HRESULT(0x80004005);         // E_FAIL
constexpr HRESULT kEOutOfMemory = HRESULT(0x8007000E);  // E_OUTOFMEMORY
constexpr HRESULT kEInvalidArg = HRESULT(0x80070057);   // E_INVALIDARG
constexpr HRESULT kInvalidProfile = HRESULT(0x80515001);      // profile text or identifier refused
constexpr HRESULT kInvalidInputFormat = HRESULT(0x80515002);  // an input format the writer cannot take
constexpr HRESULT kNotReady = HRESULT(0x80515003);            // a call out of order

constexpr uint32_t kVersion70 = 0x00070000;  // WMT_VER_7_0

// Interface identifiers and media types (values of this program's own).
extern const WMGuid kIID_IUnknown;
extern const WMGuid kIID_IWMStatusCallback;
extern const WMGuid kIID_IWMProfileManager2;
extern const WMGuid kIID_IWMHeaderInfo;
extern const WMGuid kMediaTypeAudio;
extern const WMGuid kMediaTypeVideo;
extern const WMGuid kMediaTypeScript;  // a type the writer's caller does not expect
extern const WMGuid kSubtypePCM;
extern const WMGuid kSubtypeRGB24;
// Planar YUV 4:2:0 as qkz_stream::PictureFormat::kI420 describes it: bitmap header with 12 bits
// a pixel, compression kFourccI420, a positive height (rows top-down, as the format is defined)
// and even sides.
extern const WMGuid kSubtypeI420;
constexpr uint32_t kFourccI420 = 0x30323449;  // "I420"
extern const WMGuid kFormatWaveFormatEx;
extern const WMGuid kFormatVideoInfo;

// The identifier of system profile number 1 to 16 (another number gives an identifier no
// profile has).
WMGuid systemProfileId(int number);

// UTF-8 to zero-terminated UTF-16 in a buffer of units units (terminator included). False when
// the text is not valid UTF-8 or does not fit.
bool utf8ToUtf16(const std::string& text, char16_t* buffer, size_t units);
std::string utf16ToUtf8(const char16_t* text);

// Test hooks: the encoder the next writers use (the FFmpeg form when empty), the number (from
// 1) of the AllocateSample call to refuse, a third input of another type, and a status code the
// indexer reports once after it has started.
struct FacadeHooks {
    std::function<std::unique_ptr<StreamEncoder>()> encoderFactory;
    int failAllocationAt = 0;
    bool extraInput = false;
    int injectIndexStatus = -1;
};
FacadeHooks& facadeHooks();

}  // namespace qkz_wm

enum WMT_STATUS : int32_t {
    WMT_ERROR = 0,
    WMT_OPENED = 1,
    WMT_STARTED = 11,
    WMT_STOPPED = 12,
    WMT_CLOSED = 13,
    WMT_INDEX_PROGRESS = 16,
};
enum WMT_ATTR_DATATYPE : int32_t { WMT_TYPE_DWORD = 0, WMT_TYPE_STRING = 1 };

#pragma pack(push, 1)
// The wave format block (18 bytes).
struct QKZ_WaveFormat {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint16_t extraSize = 0;
};
struct QKZ_Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct QKZ_BitmapHeader {
    uint32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;  // positive (RGB24: rows bottom-up; I420: top-down, as that format is)
    uint16_t planes = 0;
    uint16_t bitCount = 0;
    uint32_t compression = 0;
    uint32_t sizeImage = 0;
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    uint32_t clrUsed = 0;
    uint32_t clrImportant = 0;
};
// The video-info block (88 bytes).
struct QKZ_VideoInfo {
    QKZ_Rect source;
    QKZ_Rect target;
    uint32_t bitRate = 0;
    uint32_t bitErrorRate = 0;
    int64_t timePerFrame = 0;  // 100-ns units
    QKZ_BitmapHeader header;
};
#pragma pack(pop)
static_assert(sizeof(QKZ_WaveFormat) == 18 && sizeof(QKZ_VideoInfo) == 88);

// A media type of an input: major type, subtype, sample facts and a format block (not owned).
struct QKZ_MediaType {
    WMGuid majorType;
    WMGuid subtype;
    bool fixedSizeSamples = false;
    bool temporalCompression = false;
    uint32_t sampleSize = 0;
    WMGuid formatType;
    void* unknown = nullptr;
    uint32_t formatSize = 0;
    uint8_t* format = nullptr;
};

class IUnknown {
public:
    virtual HRESULT QueryInterface(const WMGuid& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

class IWMProfile : public IUnknown {
protected:
    ~IWMProfile() = default;
};

class IWMProfileManager : public IUnknown {
public:
    virtual HRESULT LoadProfileByID(const WMGuid& id, IWMProfile** out) = 0;
    virtual HRESULT LoadProfileByData(const char16_t* text, IWMProfile** out) = 0;

protected:
    ~IWMProfileManager() = default;
};

class IWMProfileManager2 : public IWMProfileManager {
public:
    virtual HRESULT SetSystemProfileVersion(uint32_t version) = 0;

protected:
    ~IWMProfileManager2() = default;
};

class IWMInputMediaProps : public IUnknown {
public:
    // The input's major type.
    virtual HRESULT GetType(WMGuid* majorType) = 0;
    // Copies the type and its format block.
    virtual HRESULT SetMediaType(const QKZ_MediaType* type) = 0;

protected:
    ~IWMInputMediaProps() = default;
};

class INSSBuffer : public IUnknown {
public:
    virtual HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) = 0;

protected:
    ~INSSBuffer() = default;
};

class IWMHeaderInfo : public IUnknown {
public:
    virtual HRESULT SetAttribute(uint16_t stream, const char16_t* name, WMT_ATTR_DATATYPE type, const uint8_t* value,
                                 uint16_t length) = 0;

protected:
    ~IWMHeaderInfo() = default;
};

class IWMWriter : public IUnknown {
public:
    virtual HRESULT SetProfile(IWMProfile* profile) = 0;
    virtual HRESULT SetOutputFilename(const char16_t* name) = 0;
    virtual HRESULT GetInputCount(uint32_t* count) = 0;
    virtual HRESULT GetInputProps(uint32_t input, IWMInputMediaProps** out) = 0;
    virtual HRESULT SetInputProps(uint32_t input, IWMInputMediaProps* props) = 0;
    virtual HRESULT BeginWriting() = 0;
    virtual HRESULT EndWriting() = 0;
    virtual HRESULT AllocateSample(uint32_t size, INSSBuffer** out) = 0;
    virtual HRESULT WriteSample(uint32_t input, int64_t time, uint32_t flags, INSSBuffer* sample) = 0;

protected:
    ~IWMWriter() = default;
};

class IWMStatusCallback : public IUnknown {
public:
    virtual HRESULT OnStatus(WMT_STATUS status, HRESULT result, WMT_ATTR_DATATYPE type, uint8_t* value,
                             void* context) = 0;

protected:
    ~IWMStatusCallback() = default;
};

class IWMIndexer : public IUnknown {
public:
    // Indexes the file on a thread of its own; notices arrive through callback's OnStatus with
    // context passed back, WMT_CLOSED always last.
    virtual HRESULT StartIndexing(const char16_t* name, IWMStatusCallback* callback, void* context) = 0;

protected:
    ~IWMIndexer() = default;
};

HRESULT WMCreateProfileManager(IWMProfileManager** out);
HRESULT WMCreateWriter(void* certificate, IWMWriter** out);
HRESULT WMCreateIndexer(IWMIndexer** out);

// The profile's content (for the writer's own use and for tests); null for another object.
const qkz_wm::ProfileData* wmProfileData(IWMProfile* profile);
