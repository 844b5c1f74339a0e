/*
 * Offers COM-style Windows Media interfaces on top of StreamEncoder, with reference-counted
 * objects and HRESULT answers. A profile loaded through the manager is given to a writer, which
 * derives its numbered inputs from it; once the output name and the input formats are set,
 * BeginWriting turns profile and formats into encoder streams, and samples from the writer's pool
 * carry the data until EndWriting. The indexer is separate: on a thread of its own it reads a
 * finished file, checks that an index is there and reports through a callback. The shared hooks
 * can replace the encoder or force chosen failures.
 */
#include "app/streaming/WMSdk.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "app/streaming/StreamingTask.h"
#include "edit/sources/UnaryPCMBiteSrc.h"
// Last: routes the FFmpeg calls below through the table loaded on first use.
#include "app/streaming/AvCalls.h"

bool WMGuid::operator==(const WMGuid& o) const {
    return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, 8) == 0;
}

namespace qkz_wm {

namespace {
// The ids made here differ in data1 alone, so each number may be used once. They are not the
// Windows SDK's values: an id compares equal when it was taken from these constants.
constexpr WMGuid own(uint32_t n) { return WMGuid{0x514B5A00u + n, 0x7661, 0x6E74, {'v', 'a', 'n', 't', 'r', 'o', 'w', 'm'}}; }
}  // namespace

// own is constexpr, so these constants are ready before other static initialisers run.
const WMGuid kIID_IUnknown = own(1);
const WMGuid kIID_IWMStatusCallback = own(2);
const WMGuid kIID_IWMProfileManager2 = own(3);
const WMGuid kIID_IWMHeaderInfo = own(4);
const WMGuid kMediaTypeAudio = own(5);
const WMGuid kMediaTypeVideo = own(6);
const WMGuid kMediaTypeScript = own(7);
const WMGuid kSubtypePCM = own(8);
const WMGuid kSubtypeRGB24 = own(9);
const WMGuid kFormatWaveFormatEx = own(10);
const WMGuid kFormatVideoInfo = own(11);
const WMGuid kSubtypeI420 = own(12);

// The profile number goes into data2, and the base 0x100 keeps data1 (0x514B5B00) apart from the
// interface and type ids above.
WMGuid systemProfileId(int number) {
    WMGuid id = own(0x100);
    id.data2 = uint16_t(number);
    return id;
}

namespace {
// The reverse of systemProfileId for numbers 1 to 16; 0 means that no profile has this id.
int systemProfileNumber(const WMGuid& id) {
    for (int n = 1; n <= 16; ++n)
        if (systemProfileId(n) == id) return n;
    return 0;
}
}  // namespace

// Strict conversion: a malformed sequence or a buffer that is too small answers false. The buffer
// may then be partly filled and without a terminator, so its content must not be used. F0 9F 98 80
// decodes to U+1F600 and is stored as D83D DE00.
bool utf8ToUtf16(const std::string& text, char16_t* buffer, size_t units) {
    size_t out = 0;
    const auto put = [&](char16_t u) {
        if (out + 1 >= units) return false;  // room for the terminator
        buffer[out++] = u;
        return true;
    };
    if (!buffer || units == 0) return false;
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        uint32_t cp;
        int more;
        if (c < 0x80) cp = c, more = 0;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, more = 1;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, more = 2;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, more = 3;
        else return false;
        // For a multi-byte sequence this asks whether its last byte lies inside the text: a
        // three-byte lead at index 0 of a 2-byte string gives 2 >= 2 and fails. For a single byte
        // the test cannot hold.
        if (i + size_t(more) >= text.size() + (more ? 0 : 1)) return false;
        for (int k = 1; k <= more; ++k) {
            const uint8_t d = uint8_t(text[i + size_t(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        // kMin refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
        // reach. Encoded surrogates are refused as well, so surrogates in the output come in
        // proper pairs.
        if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            if (!put(char16_t(0xD800 + ((cp - 0x10000) >> 10))) || !put(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF))))
                return false;
        } else if (!put(char16_t(cp))) {
            return false;
        }
        i += size_t(more) + 1;
    }
    buffer[out] = 0;
    return true;
}

// Reads up to the zero unit; a null pointer gives an empty string.
std::string utf16ToUtf8(const char16_t* text) {
    std::string out;
    for (const char16_t* p = text; p && *p; ++p) {
        uint32_t cp = *p;
        // Looking at p[1] stays inside the text, because p is not the terminator and p[1] is at
        // worst that. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(p[1]) - 0xDC00);
            ++p;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// One set for the whole program, read at the moment of use, so a hook must be in place before the
// call it is meant to affect.
FacadeHooks& facadeHooks() {
    static FacadeHooks hooks;
    return hooks;
}

}  // namespace qkz_wm

using namespace qkz_wm;

namespace {

// Reference counting shared by the objects below; the last Release deletes.
template <class Base>
class Counted : public Base {
public:
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override {
        // The new count is kept in a local because refs no longer exists after the delete.
        const uint32_t left = --refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT QueryInterface(const WMGuid& iid, void** out) override {
        if (!out) return kEPointer;
        *out = nullptr;
        if (iid == kIID_IUnknown) {
            *out = static_cast<Base*>(this);
            AddRef();
            return kOK;
        }
        // Derived classes test their own interface ids first and fall back to this for the rest.
        return kENoInterface;
    }

protected:
    virtual ~Counted() = default;
    // Starts at 1: whoever creates the object already holds a reference and owes one Release.
    std::atomic<uint32_t> refs{1};
};

class Profile final : public Counted<IWMProfile> {
public:
    explicit Profile(const ProfileData& d) : data(d) {}
    ProfileData data;
};

class ProfileManager final : public Counted<IWMProfileManager2> {
public:
    HRESULT QueryInterface(const WMGuid& iid, void** out) override {
        if (out && iid == kIID_IWMProfileManager2) {
            *out = static_cast<IWMProfileManager2*>(this);
            AddRef();
            return kOK;
        }
        return Counted::QueryInterface(iid, out);
    }
    // Must succeed before LoadProfileByID, which answers kInvalidProfile while the version is
    // unset. LoadProfileByData does not look at the version.
    HRESULT SetSystemProfileVersion(uint32_t v) override {
        if (v != kVersion70) return kEInvalidArg;
        version = v;
        return kOK;
    }
    HRESULT LoadProfileByID(const WMGuid& id, IWMProfile** out) override {
        if (!out) return kEPointer;
        *out = nullptr;
        ProfileData d;
        if (version != kVersion70 || !systemProfileData(systemProfileNumber(id), d)) return kInvalidProfile;
        *out = new Profile(d);
        return kOK;
    }
    HRESULT LoadProfileByData(const char16_t* text, IWMProfile** out) override {
        if (!out || !text) return kEPointer;
        *out = nullptr;
        ProfileData d;
        if (!parseProfileText(text, SIZE_MAX, d)) return kInvalidProfile;
        *out = new Profile(d);
        return kOK;
    }

private:
    uint32_t version = 0;
};

class InputProps final : public Counted<IWMInputMediaProps> {
public:
    explicit InputProps(const WMGuid& major) : major(major) {}
    HRESULT GetType(WMGuid* out) override {
        if (!out) return kEPointer;
        *out = major;
        return kOK;
    }
    HRESULT SetMediaType(const QKZ_MediaType* t) override {
        if (!t) return kEPointer;
        // Checks the major type and the block's size and presence; what the block says is judged
        // later, in the writer's SetInputProps.
        if (!(t->majorType == major) || (t->formatSize > 0 && !t->format) || t->formatSize > 4096) return kInvalidInputFormat;
        type = *t;
        block.assign(t->format, t->format + t->formatSize);
        // The copied type still points at the caller's block. Pointing it at the own copy lets the
        // caller free its block after the call; it has to follow assign, which can move the
        // storage.
        type.format = block.data();
        typeSet = true;
        return kOK;
    }
    WMGuid major;
    QKZ_MediaType type;
    std::vector<uint8_t> block;
    bool typeSet = false;
};

class Writer;

// A pooled sample buffer: Release hands it back to its writer's pool.
class Sample final : public INSSBuffer {
public:
    HRESULT QueryInterface(const WMGuid&, void** out) override {
        if (!out) return kEPointer;
        *out = nullptr;
        return kENoInterface;
    }
    uint32_t AddRef() override { return ++refs; }
    // Frees nothing: the object belongs to the writer's pool, so a sample must not be used once
    // its writer is gone.
    uint32_t Release() override {
        if (refs == 0) return 0;
        return --refs;  // at 0 the pool may hand it out again
    }
    HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) override {
        if (!buffer || !length) return kEPointer;
        *buffer = bytes.data();
        *length = size;
        return kOK;
    }
    std::vector<uint8_t> bytes;
    // Bytes asked for by the present user; the storage in bytes can be larger after earlier use.
    uint32_t size = 0;
    uint32_t refs = 0;
};

// What the writer keeps for one input. SetInputProps copies the checked format in here, so a later
// SetMediaType on the same props has no effect on these values until SetInputProps is called
// again. stream is the encoder's number, known from BeginWriting on.
struct Input {
    InputProps* props = nullptr;  // one reference held
    bool accepted = false;
    int stream = -1;
    int blockAlign = 0;
    int width = 0, height = 0;
    bool planar = false;  // I420 rather than RGB24
    int64_t timePerFrame = 0;
    double displayAspect = 0.0;  // the target rectangle's shape when it is not the picture's
    int sampleRate = 0, channels = 0;
};

// Setup calls are accepted until begun is set, samples between begun and ended. Both flags go from
// false to true once and never back, so a writer produces one file.
class Writer final : public Counted<IWMWriter>, public IWMHeaderInfo {
public:
    ~Writer() override {
        // A writer dropped halfway still has its file closed; after EndWriting the encoder has
        // already been told to finish.
        if (encoder && begun && !ended) encoder->abort();
        for (Input& in : inputs) in.props->Release();
        if (profile) profile->Release();
    }
    // IUnknown for both faces.
    HRESULT QueryInterface(const WMGuid& iid, void** out) override {
        // The header face is a second base class at its own address, hence the explicit cast. The
        // forwarding AddRef and Release below make both faces share one count.
        if (out && iid == kIID_IWMHeaderInfo) {
            *out = static_cast<IWMHeaderInfo*>(this);
            AddRef();
            return kOK;
        }
        return Counted::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return Counted::AddRef(); }
    uint32_t Release() override { return Counted::Release(); }

    HRESULT SetProfile(IWMProfile* p) override {
        // wmProfileData answers null for a null pointer and for a profile of another class, which
        // is what makes the static_cast below valid.
        const ProfileData* d = wmProfileData(p);
        if (!d) return kEPointer;
        if (begun) return kNotReady;
        for (Input& in : inputs) in.props->Release();
        inputs.clear();
        if (profile) profile->Release();
        profile = static_cast<Profile*>(p);
        profile->AddRef();
        // The order of these lines fixes the input numbers: with sound and pictures, 0 is audio
        // and 1 is video. Each new InputProps starts with one reference, and that is the one the
        // Input holds.
        if (d->hasAudio) inputs.push_back(Input{new InputProps(kMediaTypeAudio)});
        if (d->hasVideo) inputs.push_back(Input{new InputProps(kMediaTypeVideo)});
        // SetInputProps has no branch that accepts a script input, so with this hook set
        // BeginWriting answers kInvalidInputFormat.
        if (facadeHooks().extraInput) inputs.push_back(Input{new InputProps(kMediaTypeScript)});
        return kOK;
    }
    HRESULT SetOutputFilename(const char16_t* name) override {
        if (!name) return kEPointer;
        if (!*name) return kEInvalidArg;
        if (begun) return kNotReady;
        output = utf16ToUtf8(name);
        return kOK;
    }
    HRESULT GetInputCount(uint32_t* count) override {
        if (!count) return kEPointer;
        if (!profile) return kNotReady;
        *count = uint32_t(inputs.size());
        return kOK;
    }
    HRESULT GetInputProps(uint32_t n, IWMInputMediaProps** out) override {
        if (!out) return kEPointer;
        *out = nullptr;
        if (n >= inputs.size()) return kEInvalidArg;
        // The caller gets the writer's own object with a reference added, not a copy; setting its
        // type and handing it back through SetInputProps is the intended path.
        inputs[n].props->AddRef();
        *out = inputs[n].props;
        return kOK;
    }
    HRESULT SetInputProps(uint32_t n, IWMInputMediaProps* p) override {
        if (!p) return kEPointer;
        if (n >= inputs.size() || begun) return kEInvalidArg;
        InputProps* props = static_cast<InputProps*>(p);
        // The pointers are compared before anything behind props is read, so an object that did
        // not come from this input is refused unread.
        if (props != inputs[n].props || !props->typeSet) return kInvalidInputFormat;
        const QKZ_MediaType& t = props->type;
        Input& in = inputs[n];
        if (props->major == kMediaTypeAudio) {
            if (!(t.subtype == kSubtypePCM) || !(t.formatType == kFormatWaveFormatEx) || t.formatSize < sizeof(QKZ_WaveFormat))
                return kInvalidInputFormat;
            QKZ_WaveFormat w;
            // Copied out because the block is a plain byte array with no promise of alignment for
            // the structure.
            std::memcpy(&w, t.format, sizeof w);
            // Plain 16-bit PCM, mono or stereo, 8000 to 48000 Hz. blockAlign has to agree with the
            // channels, 4 for stereo, since WriteSample divides by it.
            if (w.formatTag != 1 || w.bitsPerSample != 16 || w.channels < 1 || w.channels > 2 || w.samplesPerSec < 8000 ||
                w.samplesPerSec > 48000 || w.blockAlign != w.channels * 2)
                return kInvalidInputFormat;
            in.blockAlign = w.blockAlign;
            in.sampleRate = int(w.samplesPerSec);
            in.channels = w.channels;
        } else if (props->major == kMediaTypeVideo) {
            const bool planar = t.subtype == kSubtypeI420;
            if ((!planar && !(t.subtype == kSubtypeRGB24)) || !(t.formatType == kFormatVideoInfo) ||
                t.formatSize < sizeof(QKZ_VideoInfo))
                return kInvalidInputFormat;
            QKZ_VideoInfo v;
            std::memcpy(&v, t.format, sizeof v);
            const QKZ_BitmapHeader& h = v.header;
            const qkz_stream::PictureFormat format = planar ? qkz_stream::PictureFormat::kI420 : qkz_stream::PictureFormat::kBGR24;
            // The declared sample size must match the picture exactly: 320x240 needs 115200 bytes
            // as I420 and 230400 as RGB24. Requiring a height of at least 1 also refuses the
            // negative heights with which Windows bitmaps mark top-down rows.
            if (h.bitCount != (planar ? 12 : 24) || h.compression != (planar ? kFourccI420 : 0) || h.width < 1 ||
                h.height < 1 || h.width > 8192 || h.height > 8192 ||
                qkz_stream::pictureBytes(format, h.width, h.height) != int64_t(t.sampleSize) || v.timePerFrame <= 0)
                return kInvalidInputFormat;
            in.width = h.width;
            in.height = h.height;
            // A target rectangle of another shape than the picture is the shape it is shown at.
            const int32_t tw = v.target.right - v.target.left, th = v.target.bottom - v.target.top;
            // An empty or inverted rectangle gives 0, which aspectDiffers treats as nothing to
            // keep.
            in.displayAspect = tw > 0 && th > 0 ? double(tw) / double(th) : 0.0;
            in.planar = planar;
            in.timePerFrame = v.timePerFrame;
        } else {
            return kInvalidInputFormat;
        }
        in.accepted = true;
        return kOK;
    }
    HRESULT SetAttribute(uint16_t stream, const char16_t* name, WMT_ATTR_DATATYPE type, const uint8_t* value,
                         uint16_t length) override {
        if (!name || !value) return kEPointer;
        // length counts bytes, so it must be even and hold at least one unit; stream 0 is the one
        // number accepted, as the tags belong to the file.
        if (stream != 0 || type != WMT_TYPE_STRING || length < 2 || length % 2 || begun) return kEInvalidArg;
        // The extra zero unit ends the text even when the value came without a terminator: 10
        // bytes give 6 units.
        std::vector<char16_t> text(length / 2 + 1, 0);
        std::memcpy(text.data(), value, length);
        const std::string key = utf16ToUtf8(name);
        if (key == "Author") tags.emplace_back("author", utf16ToUtf8(text.data()));
        else if (key == "Copyright") tags.emplace_back("copyright", utf16ToUtf8(text.data()));
        else if (key == "Title") tags.emplace_back("title", utf16ToUtf8(text.data()));
        else if (key == "Description") tags.emplace_back("comment", utf16ToUtf8(text.data()));
        else return kEInvalidArg;
        return kOK;
    }

    // Follows the order StreamEncoder asks for: open, add streams, set tags, begin. begun is set
    // after the last step has succeeded, so samples are refused after a failed start.
    HRESULT BeginWriting() override {
        if (!profile || output.empty() || begun) return kNotReady;
        for (const Input& in : inputs)
            if (!in.accepted) return kInvalidInputFormat;
        const ProfileData& d = profile->data;
        encoder = facadeHooks().encoderFactory ? facadeHooks().encoderFactory() : createFFmpegStreamEncoder();
        if (!encoder) return kEOutOfMemory;
        if (encoder->open(output, qkz_stream::Container::kASF) < 0) return kEFail;
        for (Input& in : inputs) {
            if (in.props->major == kMediaTypeVideo) {
                qkz_stream::VideoSpec v;
                v.codec = d.videoCodec == "wmv2" ? qkz_stream::VideoCodec::kWMV2 : qkz_stream::VideoCodec::kWMV1;
                // Without a size in the profile the input's size is used, rounded up to even
                // because the encoder takes even sides: 351 becomes 352.
                v.width = d.width > 0 ? d.width : (in.width + 1) & ~1;
                v.height = d.height > 0 ? d.height : (in.height + 1) & ~1;
                v.inputWidth = in.width;
                v.inputHeight = in.height;
                v.input = in.planar ? qkz_stream::PictureFormat::kI420 : qkz_stream::PictureFormat::kBGR24;
                // The input's time per frame is a truncated 100-ns count: snap it to the MPEG rate
                // it stands for (333,666 is 30000/1001).
                const qkz_snd::ExactRate r = qkz_snd::exactRate(1e7 / double(in.timePerFrame));
                if (r.num > 0) {
                    v.rateNum = r.num;
                    v.rateDen = r.den;
                } else {
                    // No exact rate was found, so the frame time itself serves as the fraction:
                    // 1000000 units a frame gives 10000000 / 1000000, or 10 frames per second.
                    v.rateNum = 10000000;
                    v.rateDen = in.timePerFrame;
                }
                v.bitRate = d.videoBitRate;
                v.keyIntervalMs = d.keyIntervalMs;
                if (qkz_stream::aspectDiffers(in.displayAspect, v.width, v.height)) {
                    // Sample shape is display aspect times height over width, and the factor 1000
                    // keeps three decimals in whole numbers. 16:9 shown from 320x240 gives 426667
                    // / 320000, about 4:3.
                    v.sampleAspectNum = std::llround(in.displayAspect * double(v.height) * 1000.0);
                    v.sampleAspectDen = int64_t(v.width) * 1000;
                }
                in.stream = encoder->addVideoStream(v);
            } else {
                qkz_stream::AudioSpec a;
                a.codec = qkz_stream::AudioCodec::kWMAV2;
                a.sampleRate = d.sampleRate;
                a.channels = d.channels;
                a.bitRate = d.audioBitRate;
                a.inputSampleRate = in.sampleRate;
                a.inputChannels = in.channels;
                in.stream = encoder->addAudioStream(a);
            }
            if (in.stream < 0) return kEFail;
        }
        for (const auto& [k, v] : tags)
            if (encoder->setTag(k, v) < 0) return kEFail;
        if (encoder->begin() < 0) return kEFail;
        begun = true;
        return kOK;
    }
    HRESULT EndWriting() override {
        if (!begun || ended) return kNotReady;
        // Set before finish runs, so a failing finish is neither repeated by a second call nor
        // followed by an abort in the destructor.
        ended = true;
        return encoder->finish() < 0 ? kEFail : kOK;
    }
    HRESULT AllocateSample(uint32_t size, INSSBuffer** out) override {
        if (!out) return kEPointer;
        *out = nullptr;
        // Counted before the checks that can fail, so failAllocationAt = 3 hits the third request,
        // whatever became of the first two.
        ++allocations;
        if (facadeHooks().failAllocationAt > 0 && allocations == facadeHooks().failAllocationAt) return kEOutOfMemory;
        if (size > (1u << 30)) return kEOutOfMemory;
        Sample* free = nullptr;
        // Takes the first free sample, then prefers a free one that is already large enough; a
        // smaller one is grown when none fits.
        for (auto& s : pool)
            if (s->refs == 0 && (!free || s->bytes.size() >= size)) free = s.get();
        if (!free) {
            pool.push_back(std::make_unique<Sample>());
            free = pool.back().get();
        }
        // Storage grows and is not shrunk or cleared, so a reused sample still holds old bytes
        // that the caller has to overwrite.
        if (free->bytes.size() < size) free->bytes.resize(size);
        free->size = size;
        // This is the caller's reference; giving it back makes the sample available to a later
        // request.
        free->refs = 1;
        *out = free;
        return kOK;
    }
    // Takes no reference to the sample: the caller still owns it afterwards and releases it. The
    // whole length set at allocation is written, so a shorter last piece needs a sample of its own
    // size.
    HRESULT WriteSample(uint32_t n, int64_t time, uint32_t, INSSBuffer* sample) override {
        if (!sample) return kEPointer;
        if (!begun || ended) return kNotReady;
        if (n >= inputs.size() || time < 0) return kEInvalidArg;
        uint8_t* data = nullptr;
        uint32_t length = 0;
        if (sample->GetBufferAndLength(&data, &length) < 0) return kEFail;
        const Input& in = inputs[n];
        int status;
        if (in.props->major == kMediaTypeVideo) {
            status = encoder->writeVideo(in.stream, data, length, time);
        } else {
            // Sound must come in whole blocks: 4096 bytes of stereo at 4 bytes a block are 1024
            // samples per channel.
            if (in.blockAlign <= 0 || length % uint32_t(in.blockAlign)) return kEInvalidArg;
            status = encoder->writeAudio(in.stream, reinterpret_cast<const int16_t*>(data), int(length / uint32_t(in.blockAlign)), time);
        }
        return status < 0 ? kEFail : kOK;
    }

private:
    Profile* profile = nullptr;
    std::vector<Input> inputs;
    std::string output;
    std::vector<std::pair<std::string, std::string>> tags;
    std::unique_ptr<StreamEncoder> encoder;
    std::vector<std::unique_ptr<Sample>> pool;
    int allocations = 0;
    bool begun = false;
    bool ended = false;
};

// The ASF Simple Index Object's identifier as stored in a file.
constexpr uint8_t kSimpleIndexGuid[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                          0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};

// Walks the file's top-level ASF objects: true when they fill it exactly and one of them is a
// Simple Index Object.
bool hasSimpleIndex(const std::string& name) {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return false;
    bool found = false, whole = false;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        long pos = 0;
        uint8_t head[24];
        // An ASF object starts with 24 bytes: a 16-byte identifier, then its total length as a
        // 64-bit little-endian number that includes those 24.
        while (pos >= 0 && pos + 24 <= size && std::fseek(f, pos, SEEK_SET) == 0 && std::fread(head, 1, 24, f) == 24) {
            uint64_t len = 0;
            for (int i = 7; i >= 0; --i) len = (len << 8) | head[16 + i];
            // A length under 24 could not be a full header, and 0 would keep the walk in place;
            // one beyond the remaining bytes means a cut-off file.
            if (len < 24 || len > uint64_t(size - pos)) break;
            if (std::memcmp(head, kSimpleIndexGuid, 16) == 0) found = true;
            pos += long(len);
            // True only when an object ends exactly at the end of the file; a few stray bytes
            // after the last one leave it false.
            if (pos == size) whole = true;
        }
    }
    std::fclose(f);
    return found && whole;
}

// Despite its name it writes nothing to the file: it reads it through and confirms the index that
// is already there. One object serves one run, because the thread stays joinable after its work is
// done and a second start gets kNotReady.
class Indexer final : public Counted<IWMIndexer> {
public:
    ~Indexer() override {
        // Waits for the run to end, so the callback must stay alive until then. The last Release
        // must not be made from inside the callback, since a thread cannot join itself.
        if (worker.joinable()) worker.join();
    }
    HRESULT StartIndexing(const char16_t* name, IWMStatusCallback* callback, void* context) override {
        if (!name || !callback) return kEPointer;
        if (!*name) return kEInvalidArg;
        if (worker.joinable()) return kNotReady;
        const std::string file = utf16ToUtf8(name);
        // Read on the caller's thread, so the worker does not touch the shared hooks.
        const int inject = facadeHooks().injectIndexStatus;
        worker = std::thread([file, callback, context, inject] { run(file, callback, context, inject); });
        return kOK;
    }

private:
    // Reports opened, started, progress, then stopped or error, and closed last. If the file
    // cannot be opened, error and closed are all that is sent. It is static and works on the
    // thread's own copies, not on the Indexer.
    static void run(const std::string& file, IWMStatusCallback* cb, void* context, int inject) {
        AVFormatContext* format = nullptr;
        HRESULT result = kOK;
        // The libraries have to be loaded before the first FFmpeg call, so load stands first.
        // avformat_open_input leaves format null when it fails, which the closing test below
        // relies on.
        if (!qkz_av::load() || avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(format, nullptr) < 0) {
            result = kEFail;
        } else {
            cb->OnStatus(WMT_OPENED, kOK, WMT_TYPE_DWORD, nullptr, context);
            cb->OnStatus(WMT_STARTED, kOK, WMT_TYPE_DWORD, nullptr, context);
            if (inject >= 0) {
                cb->OnStatus(WMT_STATUS(inject), kOK, WMT_TYPE_DWORD, nullptr, context);
                cb->OnStatus(WMT_STATUS(inject), kOK, WMT_TYPE_DWORD, nullptr, context);
            }
            const int64_t size = format->pb ? avio_size(format->pb) : -1;
            AVPacket* packet = av_packet_alloc();
            // Starting at -1 lets 0 percent be reported once; after that a value goes out when it
            // is higher than the last.
            int32_t last = -1;
            int status = packet ? 0 : AVERROR(ENOMEM);
            while (status >= 0) {
                status = av_read_frame(format, packet);
                if (status < 0) break;
                av_packet_unref(packet);
                // A seek by 0 just tells the position: 450000 of 1000000 bytes is 45. The cap at
                // 99 keeps 100 for a file that has passed the index check, and an unknown size
                // gives 0 and avoids the division.
                int32_t percent = size > 0 ? int32_t(std::min<int64_t>(99, avio_seek(format->pb, 0, SEEK_CUR) * 100 / size)) : 0;
                if (percent > last) {
                    last = percent;
                    // The value is a local variable, so the callback must read it before returning
                    // and not keep the pointer.
                    cb->OnStatus(WMT_INDEX_PROGRESS, kOK, WMT_TYPE_DWORD, reinterpret_cast<uint8_t*>(&percent), context);
                }
            }
            av_packet_free(&packet);
            // The whole file read, and the index object in place after the data.
            if (status != AVERROR_EOF || !hasSimpleIndex(file)) result = kEFail;
            if (result == kOK) {
                int32_t percent = 100;
                cb->OnStatus(WMT_INDEX_PROGRESS, kOK, WMT_TYPE_DWORD, reinterpret_cast<uint8_t*>(&percent), context);
            }
        }
        // The file is closed before the final statuses, so a callback that reacts to them no
        // longer finds it held open here.
        if (format) avformat_close_input(&format);
        if (result < 0) cb->OnStatus(WMT_ERROR, result, WMT_TYPE_DWORD, nullptr, context);
        else cb->OnStatus(WMT_STOPPED, kOK, WMT_TYPE_DWORD, nullptr, context);
        // Sent after success and failure alike with the result in it, so a waiting caller can take
        // it as the end of the run.
        cb->OnStatus(WMT_CLOSED, result, WMT_TYPE_DWORD, nullptr, context);
    }

    std::thread worker;
};

}  // namespace

// The pointer leads into the profile object and is valid as long as a reference to that object is
// held.
const ProfileData* wmProfileData(IWMProfile* profile) {
    Profile* p = dynamic_cast<Profile*>(profile);
    return p ? &p->data : nullptr;
}

HRESULT WMCreateProfileManager(IWMProfileManager** out) {
    if (!out) return kEPointer;
    *out = new ProfileManager;
    return kOK;
}

// The first argument is ignored. The caller receives the writer's initial reference.
HRESULT WMCreateWriter(void*, IWMWriter** out) {
    if (!out) return kEPointer;
    *out = new Writer;
    return kOK;
}

HRESULT WMCreateIndexer(IWMIndexer** out) {
    if (!out) return kEPointer;
    *out = new Indexer;
    return kOK;
}
