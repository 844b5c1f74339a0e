/*
 * Provides COM-style, reference-counted objects that take an encoding job's settings and samples
 * and pass them to one StreamEncoder writing an RM container. The factory makes the objects; an
 * input, an output profile (with its media profile, audience and destination) and metadata are
 * then attached to a Job. Pins and their format objects write into a shared PinState, which
 * Job::StartEncoding checks and turns, with the rates from planFor, into stream specs. Samples
 * then go from Pin::EncodeSample to Job::encode, which finishes the file once each enabled pin has
 * had its end-of-stream sample.
 */
#include "app/streaming/RMRuntime.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace qkz_rm;

namespace qkz_rm {

namespace {

// The row order matters: planFor compares row indexes (0, 2, 3, 5) to choose codecs and rates, and
// its kMaxRate table runs parallel to this one. A row added or moved here needs the same change
// there.
const AudienceRates kAudiences[] = {
    {"28k Dial-up", 28},         {"56k Dial-up", 56},         {"64k Single ISDN", 64},
    {"128k Dual ISDN", 128},     {"150k LAN", 150},           {"256k DSL or Cable", 256},
    {"384k DSL or Cable", 384},  {"512k DSL or Cable", 512},
};

}  // namespace

int audienceCount() { return int(sizeof kAudiences / sizeof kAudiences[0]); }

// An index outside the table falls back to row 0, the slowest line, so the returned reference is
// valid for any int.
const AudienceRates& audienceAt(int index) { return kAudiences[index < 0 || index >= audienceCount() ? 0 : index]; }

// Splits the line's rate between sound and pictures. Example for row 3 (128k) with stereo music at
// 44100 Hz: ac3 at 64000 bit/s, at most 15 pictures a second, and 128000 * 85 / 100 - 64000 =
// 44800 bit/s for the pictures.
AudiencePlan planFor(int audience, bool voice, int sourceChannels, int inputSampleRate) {
    AudiencePlan p;
    const int nominal = audienceAt(audience).nominalKbps * 1000;
    // A modem line carries a few pictures a second; the picture rate rises with the line.
    // The file keeps times in milliseconds: 7.5 a second would give two pictures one time.
    static const int64_t kMaxRate[][2] = {{8, 1}, {8, 1}, {10, 1}, {15, 1}, {15, 1}, {0, 1}, {0, 1}, {0, 1}};
    // A numerator of 0, as in the last three rows, means no cap: StartEncoding then keeps the
    // source's picture rate.
    p.maxRateNum = kMaxRate[audience < 0 || audience >= audienceCount() ? 0 : audience][0];
    p.maxRateDen = kMaxRate[audience < 0 || audience >= audienceCount() ? 0 : audience][1];
    // Voice on rows 0 to 3 and any sound on row 0 take this branch. Voice on the faster rows goes
    // to ac3 below, where it is kept mono at 32000 bit/s.
    if ((voice && audience <= 3) || audience <= 0) {
        // The lowest line leaves no room for a 32 kbit/s stream: speech coding carries music too.
        p.audioCodec = qkz_stream::AudioCodec::kReal144;
        p.audioBitRate = 8000;
        p.audioChannels = 1;
        p.audioSampleRate = 8000;
    } else {
        p.audioCodec = qkz_stream::AudioCodec::kAC3;
        // ac3 takes 32, 44.1 or 48 kHz: the low MPEG-2 rates are doubled, anything else goes to 48.
        const int r = inputSampleRate;
        // Doubling keeps the resampling ratio simple: 22050 becomes 44100, while 11025, which is
        // not in either list, becomes 48000.
        p.audioSampleRate = (r == 32000 || r == 44100 || r == 48000) ? r
                            : (r == 16000 || r == 22050 || r == 24000) ? 2 * r
                                                                       : 48000;
        if (voice || audience < 3) {
            p.audioChannels = 1;
            p.audioBitRate = 32000;
        } else {
            // Mono sources stay mono at the lower of the two rates; more than two source channels
            // are reduced to stereo.
            p.audioChannels = sourceChannels == 1 ? 1 : 2;
            p.audioBitRate = audience < 5 ? (p.audioChannels == 1 ? 48000 : 64000)
                                          : (p.audioChannels == 1 ? 64000 : 96000);
        }
    }
    // The pictures take what the sound leaves of the line, less a share for the encoder's
    // overshoot and the file's own packets, so the whole stays near the audience's rate.
    p.videoBitRate = std::max(8000, nominal * 85 / 100 - p.audioBitRate);
    // On a modem or single ISDN line the first key picture alone is a good part of a second's
    // budget; a buffer that starts three quarters full lets a short clip run far over the line.
    if (audience <= 2) p.startCreditMs = 500;
    return p;
}

}  // namespace qkz_rm

namespace {

// An empty path, a path that cannot be read and a plain file all give false, so callers cannot
// tell these cases apart.
bool isFolder(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reference counting and QueryInterface for one interface.
template <class I>
class Counted : public I {
public:
    // Answers to IUnknown and to the one interface named by ownIid, adding a reference that the
    // caller must release. For another id the result is set to null before kNoInterface is
    // returned.
    RMResult QueryInterface(const RMGuid& iid, void** result) override {
        if (!result) return kPointer;
        *result = nullptr;
        if (!(iid == kIID_IUnknown) && !(iid == ownIid())) return kNoInterface;
        this->AddRef();
        *result = static_cast<I*>(this);
        return kOK;
    }
    uint32_t AddRef() override { return ++refs; }
    // The count is kept in a local because the object, and refs with it, may be gone after the
    // delete. The delete also means these objects must live on the heap.
    uint32_t Release() override {
        const uint32_t left = --refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual RMGuid ownIid() const = 0;
    // Starts at 1: whoever creates the object already owns a reference, so the factory methods
    // hand out new objects without calling AddRef.
    std::atomic<uint32_t> refs{1};
};

// Drops a held reference and clears the pointer, so a second call on the same pointer does
// nothing.
template <class T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

class PropertyBag : public Counted<IRTAPropertyBag> {
public:
    RMResult SetString(const char* name, const char* value) override {
        if (!name || !value) return kPointer;
        texts[name] = value;
        return kOK;
    }
    RMResult SetBool(const char* name, bool value) override {
        if (!name) return kPointer;
        flags[name] = value;
        return kOK;
    }
    // Numbers share the text map, so SetUint with 42 is read back by GetString as "42", and it
    // replaces a string set earlier under the same name.
    RMResult SetUint(const char* name, uint32_t value) override {
        if (!name) return kPointer;
        texts[name] = std::to_string(value);
        return kOK;
    }
    // A null name is treated like an unknown one: kFail, with value left as it was.
    RMResult GetString(const char* name, std::string& value) override {
        const auto it = name ? texts.find(name) : texts.end();
        if (it == texts.end()) return kFail;
        value = it->second;
        return kOK;
    }
    // Gives an empty string for an absent name, so callers in this code treat a missing entry and
    // an empty one alike. Unlike GetString, it needs a non-null name.
    std::string text(const char* name) const {
        const auto it = texts.find(name);
        return it == texts.end() ? std::string() : it->second;
    }
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> flags;

protected:
    RMGuid ownIid() const override { return kIID_PropertyBag; }
};

class MediaSample : public Counted<IRTAMediaSample> {
public:
    // The buffer is zero-filled and keeps its size for the sample's life; Job::encode measures the
    // sample by that size, not by how much of it was written.
    explicit MediaSample(uint32_t bytes) : data(bytes, 0) {}
    uint8_t* GetBuffer() override { return data.data(); }
    uint32_t GetSize() override { return uint32_t(data.size()); }
    RMResult SetTime(int64_t s, int64_t e) override {
        // The end may lie one unit before the start, so 40 to 39 is accepted and 40 to 38 is
        // refused. A refused call leaves the earlier times in place.
        if (s < 0 || e < s - 1) return kInvalidParameter;
        start = s;
        end = e;
        return kOK;
    }
    RMResult SetSampleFlags(uint32_t f) override {
        flags = f;
        return kOK;
    }
    std::vector<uint8_t> data;
    int64_t start = 0, end = 0;
    uint32_t flags = 0;

protected:
    RMGuid ownIid() const override { return kIID_MediaSample; }
};

class SampleAllocator : public Counted<IRTASampleAllocator> {
public:
    RMResult AllocateSample(uint32_t bytes, IRTAMediaSample** sample) override {
        if (!sample) return kPointer;
        *sample = nullptr;
        // Refuses empty samples and those above 2^28 bytes (256 MiB) before any memory is
        // requested.
        if (bytes == 0 || bytes > (1u << 28)) return kInvalidParameter;
        *sample = new MediaSample(bytes);
        return kOK;
    }

protected:
    RMGuid ownIid() const override { return kIID_SampleAllocator; }
};

class Job;

// What one pin has been told, shared by the pin, its format object and the job.
struct PinState {
    bool video = false;
    // Pins start disabled. StartEncoding adds a stream only for an enabled pin, and encode refuses
    // samples for the other.
    bool enabled = false;
    bool ended = false;
    uint32_t sampleRate = 0, channels = 0;
    bool sampleFormatSet = false;
    uint32_t width = 0, height = 0;
    bool colorSet = false;
    bool planar = false;  // I420 rather than BGR24
    // rateNum stays 0 until SetFrameRate has accepted a rate, and StartEncoding refuses an enabled
    // video pin in that state.
    int64_t rateNum = 0, rateDen = 1;
    // Plain back pointer with no reference: Job::SetInput sets it and the job's destructor clears
    // it, so a pin that outlives its job reports PNR_NOT_INITIALIZED.
    Job* job = nullptr;
};

// Writes straight into the shared PinState, so the settings survive when the caller releases this
// object. StartEncoding wants rate, sample format and channels all set; the order of the calls
// does not matter.
class AudioFormat : public Counted<IRTAAudioFormat> {
public:
    explicit AudioFormat(std::shared_ptr<PinState> s) : state(std::move(s)) {}
    RMResult SetSampleRate(uint32_t rate) override {
        if (rate < 8000 || rate > 48000) return kInvalidParameter;
        state->sampleRate = rate;
        return kOK;
    }
    RMResult SetSampleFormat(uint32_t format) override {
        if (format != 0x408) return kInvalidParameter;
        state->sampleFormatSet = true;
        return kOK;
    }
    RMResult SetChannelFormat(uint32_t format) override {
        if (format != 3 && format != 4) return kInvalidParameter;
        // Format 3 is stored as two channels and 4 as one; these are the only layouts accepted.
        state->channels = format == 3 ? 2 : 1;
        return kOK;
    }

protected:
    RMGuid ownIid() const override { return kIID_AudioFormat; }
    std::shared_ptr<PinState> state;
};

class VideoFormat : public Counted<IRTAVideoFormat> {
public:
    explicit VideoFormat(std::shared_ptr<PinState> s) : state(std::move(s)) {}
    RMResult SetFrameDimensions(uint32_t width, uint32_t height) override {
        // Both sides are stored together or not at all, which is why StartEncoding tests only the
        // width for 0.
        if (width < 16 || height < 16 || width > 4096 || height > 4096) return kInvalidParameter;
        state->width = width;
        state->height = height;
        return kOK;
    }
    RMResult SetColorFormat(uint32_t format) override {
        if (format != kColorFormatBGR24 && format != kColorFormatI420) return kInvalidParameter;
        state->colorSet = true;
        state->planar = format == kColorFormatI420;
        return kOK;
    }
    // Stores the nearest rate of the table as a fraction: 29.97 becomes 30000/1001, and 12 becomes
    // 24000/1001, since the table has nothing lower.
    RMResult SetFrameRate(double rate) override {
        // The legal MPEG rates: a picture count then maps to an exact time line.
        static const int64_t kRates[][2] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                            {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too.
        if (!(rate >= 1.0 && rate <= 100.0)) return kInvalidParameter;
        double best = 1e9;
        for (const auto& r : kRates) {
            const double d = std::fabs(double(r[0]) / double(r[1]) - rate);
            if (d < best) {
                best = d;
                state->rateNum = r[0];
                state->rateDen = r[1];
            }
        }
        return kOK;
    }

protected:
    RMGuid ownIid() const override { return kIID_VideoFormat; }
    std::shared_ptr<PinState> state;
};

class Pin : public Counted<IRTAMediaInputPin> {
public:
    explicit Pin(std::shared_ptr<PinState> s) : state(std::move(s)) {}
    // A pin gives out the format object of its own kind only: asking the video pin for
    // kIID_AudioFormat falls through to the base class and ends in kNoInterface.
    RMResult QueryInterface(const RMGuid& iid, void** result) override {
        if (!result) return kPointer;
        // Each request makes a new format object, already holding the caller's reference. They all
        // share this pin's state, so settings made through one are seen through the others.
        if (state->video && iid == kIID_VideoFormat) {
            *result = static_cast<IRTAVideoFormat*>(new VideoFormat(state));
            return kOK;
        }
        if (!state->video && iid == kIID_AudioFormat) {
            *result = static_cast<IRTAAudioFormat*>(new AudioFormat(state));
            return kOK;
        }
        return Counted<IRTAMediaInputPin>::QueryInterface(iid, result);
    }
    RMResult SetPinEnabled(bool enabled) override {
        state->enabled = enabled;
        return kOK;
    }
    RMResult EncodeSample(IRTAMediaSample* sample) override;

protected:
    RMGuid ownIid() const override { return kIID_MediaInputPin; }
    std::shared_ptr<PinState> state;
};

class Input : public Counted<IRTAInput> {
public:
    // The video flag is what tells the two otherwise equal states apart, both for the format
    // object a pin offers and for the branch that Job::encode takes.
    Input() : audio(std::make_shared<PinState>()), video(std::make_shared<PinState>()) { video->video = true; }
    // Every call returns a new Pin on the same shared state, so enabling a pin through one object
    // holds for later ones of that name.
    RMResult GetUnknown(const char* name, IRTAUnknown** result) override {
        if (!name || !result) return kPointer;
        *result = nullptr;
        if (std::strcmp(name, "audioInputPin") == 0) *result = new Pin(audio);
        else if (std::strcmp(name, "videoInputPin") == 0) *result = new Pin(video);
        else return kInvalidParameter;
        return kOK;
    }
    std::shared_ptr<PinState> audio, video;

protected:
    RMGuid ownIid() const override { return kIID_Input; }
};

class Destination : public Counted<IRTADestination> {
public:
    explicit Destination(std::string f) : file(std::move(f)) {}
    std::string file;

protected:
    RMGuid ownIid() const override { return kIID_Destination; }
};

class StreamConfig : public Counted<IRTAStreamConfig> {
protected:
    RMGuid ownIid() const override { return kIID_StreamConfig; }
};

class MediaProfile : public Counted<IRTAMediaProfile> {
public:
    // videoMode only sets the longest time between key pictures, and audioMode only whether
    // planFor treats the sound as voice. Other names or values are refused and change nothing.
    RMResult SetString(const char* name, const char* value) override {
        if (!name || !value) return kPointer;
        const std::string n = name, v = value;
        if (n == "videoMode") {
            if (v == "normal") keyMs = 5000;
            else if (v == "sharp") keyMs = 2000;
            else if (v == "slideshow") keyMs = 10000;
            else if (v == "smooth") keyMs = 8000;
            else return kInvalidParameter;
        } else if (n == "audioMode") {
            if (v != "music" && v != "voice") return kInvalidParameter;
            voice = v == "voice";
        } else {
            return kInvalidParameter;
        }
        return kOK;
    }
    RMResult SetUint(const char* name, uint32_t value) override {
        if (!name) return kPointer;
        const std::string n = name;
        // Sides must be even and from 16 to 4096. A side never set stays 0, for which
        // StartEncoding uses the input's side.
        if ((n != "outputWidth" && n != "outputHeight") || value < 16 || value > 4096 || value % 2) return kInvalidParameter;
        (n == "outputWidth" ? width : height) = value;
        return kOK;
    }
    int keyMs = 5000;
    bool voice = false;
    uint32_t width = 0, height = 0;

protected:
    RMGuid ownIid() const override { return kIID_MediaProfile; }
};

class Audience : public Counted<IRTAAudience> {
public:
    explicit Audience(int i) : index(i) {}
    RMResult GetName(std::string& name) override {
        name = audienceAt(index).name;
        return kOK;
    }
    int index;

protected:
    RMGuid ownIid() const override { return kIID_Audience; }
};

// Lists the built-in audience table. The profile folder only has to exist: nothing is read from
// it, but until it is accepted the count is 0 and GetAudience returns kUnexpected.
class AudienceEnumerator : public Counted<IRTAAudienceEnumerator> {
public:
    RMResult SetProfileDirectory(const char* folder) override {
        if (!folder) return kPointer;
        if (!isFolder(folder)) return statusValue("PNR_INVALID_PATH");
        ready = true;
        return kOK;
    }
    uint32_t GetAudienceCount() override { return ready ? uint32_t(audienceCount()) : 0; }
    RMResult GetAudience(uint32_t index, IRTAAudience** audience) override {
        if (!audience) return kPointer;
        *audience = nullptr;
        if (!ready) return kUnexpected;
        if (index >= uint32_t(audienceCount())) return kInvalidParameter;
        *audience = new Audience(int(index));
        return kOK;
    }
    bool ready = false;

protected:
    RMGuid ownIid() const override { return kIID_AudienceEnumerator; }
};

class OutputProfile : public Counted<IRTAOutputProfile> {
public:
    ~OutputProfile() override {
        release(media);
        release(destination);
    }
    RMResult SetMediaProfile(IRTAMediaProfile* profile) override {
        if (!profile) return kPointer;
        // The new reference is taken before the old one is dropped, so setting the profile already
        // held does not destroy it.
        profile->AddRef();
        release(media);
        // The downcast is unchecked: the caller must pass a profile object made by this runtime.
        // The same holds for audiences, destinations, inputs and samples.
        media = static_cast<MediaProfile*>(profile);
        return kOK;
    }
    RMResult AddAudience(IRTAAudience* a) override {
        if (!a) return kPointer;
        // Only the row index is copied, so the audience object may be released at once. A further
        // call replaces the earlier choice.
        audience = static_cast<Audience*>(a)->index;
        return kOK;
    }
    RMResult AddDestination(IRTADestination* d) override {
        if (!d) return kPointer;
        // One output profile writes one file; a second destination is refused rather than put in
        // place of the first.
        if (destination) return statusValue("PNR_INVALID_OPERATION");
        d->AddRef();
        destination = static_cast<Destination*>(d);
        return kOK;
    }
    MediaProfile* media = nullptr;
    Destination* destination = nullptr;
    // -1 marks that no audience was added, and StartEncoding refuses it; without this test planFor
    // would quietly plan for row 0.
    int audience = -1;

protected:
    RMGuid ownIid() const override { return kIID_OutputProfile; }
};

class EventManager : public Counted<IRTAEventManager> {
public:
    // The job is held without a reference, so it must outlive the manager.
    explicit EventManager(Job* j) : job(j) {}
    RMResult Subscribe(IRTAEventSink* sink) override;
    RMResult Unsubscribe(IRTAEventSink* sink) override;

protected:
    RMGuid ownIid() const override { return kIID_EventManager; }
    Job* job;
};

class Job : public Counted<IRTAEncodingJob> {
public:
    explicit Job(RMEncoderMaker m) : makeEncoder(std::move(m)), metadata(new PropertyBag) {}
    // A job dropped before its end aborts the encoder. The pins' back pointers are cleared before
    // the input is released, because pins held elsewhere keep the PinState alive.
    ~Job() override {
        if (encoder && !finished) encoder->abort();
        if (input) {
            input->audio->job = nullptr;
            input->video->job = nullptr;
        }
        release(input);
        release(profile);
        release(metadata);
        for (IRTAEventSink* s : sinks) s->Release();
    }
    RMResult GetEventManager(IRTAEventManager** manager) override {
        if (!manager) return kPointer;
        *manager = new EventManager(this);
        return kOK;
    }
    RMResult SetInput(IRTAInput* in) override {
        if (!in) return kPointer;
        // The input is fixed once encoding runs, since the stream numbers and audioChannels were
        // taken from its pins.
        if (started) return statusValue("PNR_INVALID_OPERATION");
        in->AddRef();
        release(input);
        input = static_cast<Input*>(in);
        input->audio->job = this;
        input->video->job = this;
        return kOK;
    }
    RMResult AddOutputProfile(IRTAOutputProfile* p) override {
        if (!p) return kPointer;
        if (profile) return statusValue("PNR_INVALID_OPERATION");
        p->AddRef();
        profile = static_cast<OutputProfile*>(p);
        return kOK;
    }
    RMResult GetOutputProfile(uint32_t index, IRTAOutputProfile** p) override {
        if (!p) return kPointer;
        *p = nullptr;
        if (index != 0 || !profile) return statusValue("PNR_ELEMENT_NOT_FOUND");
        profile->AddRef();
        *p = profile;
        return kOK;
    }
    RMResult GetMetaData(IRTAPropertyBag** bag) override {
        if (!bag) return kPointer;
        metadata->AddRef();
        *bag = metadata;
        return kOK;
    }
    RMResult StartEncoding(uint32_t) override;
    // Ends the job early through abort, not finish. Later samples get PNR_NOT_INITIALIZED, and a
    // second stop is refused because finished is set.
    RMResult StopEncoding() override {
        if (!started || finished) return statusValue("PNR_INVALID_OPERATION");
        encoder->abort();
        finished = true;
        send(kEventStopped);
        return kOK;
    }

    RMResult encode(PinState& pin, MediaSample& sample);
    void send(uint32_t code) {
        // Walks a copy because a sink may subscribe or unsubscribe from inside OnEvent, which
        // would invalidate iterators into sinks.
        const std::vector<IRTAEventSink*> copy = sinks;
        for (IRTAEventSink* s : copy) s->OnEvent(code, 0, 0, 0);
    }

    std::vector<IRTAEventSink*> sinks;

protected:
    RMGuid ownIid() const override { return kIID_EncodingJob; }

private:
    RMEncoderMaker makeEncoder;
    std::unique_ptr<StreamEncoder> encoder;
    Input* input = nullptr;
    OutputProfile* profile = nullptr;
    PropertyBag* metadata = nullptr;
    int videoStream = -1, audioStream = -1;
    int audioChannels = 0;
    // Picture rate written when the audience caps it (0: the source's, every picture kept) and
    // the last slot of it that got a picture (pictures falling in a filled slot are left out).
    // At the source's rate a picture that starts no later than the last one written is a
    // repeat of it (an end marker sent on the last picture again) and is left out too.
    int64_t keptRateNum = 0, keptRateDen = 1;
    // Starts at -1, as does lastStart, so the first picture counts as new even at time 0.
    int64_t lastSlot = -1;
    int64_t lastStart = -1;
    bool started = false, finished = false;
};

RMResult EventManager::Subscribe(IRTAEventSink* sink) {
    if (!sink) return kPointer;
    sink->AddRef();
    job->sinks.push_back(sink);
    return kOK;
}

// Removes one entry per call, so a sink subscribed twice needs two calls; each gives back the
// reference that Subscribe took.
RMResult EventManager::Unsubscribe(IRTAEventSink* sink) {
    for (auto it = job->sinks.begin(); it != job->sinks.end(); ++it)
        if (*it == sink) {
            job->sinks.erase(it);
            sink->Release();
            return kOK;
        }
    return statusValue("PNR_ELEMENT_NOT_FOUND");
}

// Checks that all parts are attached and the enabled pins fully described, then opens the file,
// adds the streams, sets the tags and calls begin. Samples are accepted only after this has
// returned kOK or, for a sink, from the started event on.
RMResult Job::StartEncoding(uint32_t) {
    if (started) return statusValue("PNR_INVALID_OPERATION");
    if (!input || !profile || !profile->media || !profile->destination || profile->audience < 0)
        return statusValue("PNR_NOT_INITIALIZED");
    const PinState& a = *input->audio;
    const PinState& v = *input->video;
    if (!a.enabled && !v.enabled) return statusValue("PNR_NOT_INITIALIZED");
    if (v.enabled && (v.width == 0 || !v.colorSet || v.rateNum == 0)) return statusValue("PNR_UNSUPPORTED_VIDEO");
    if (a.enabled && (a.sampleRate == 0 || a.channels == 0 || !a.sampleFormatSet))
        return statusValue("PNR_UNSUPPORTED_AUDIO");
    const MediaProfile& m = *profile->media;
    const AudiencePlan plan = planFor(profile->audience, m.voice, int(a.channels), int(a.sampleRate));

    // An empty maker selects the FFmpeg encoder; a caller can pass its own maker to the factory to
    // direct the output elsewhere.
    encoder = makeEncoder ? makeEncoder() : createFFmpegStreamEncoder();
    if (!encoder) return kOutOfMemory;
    if (encoder->open(profile->destination->file, qkz_stream::Container::kRM) < 0) return statusValue("PNR_WRITE_ERROR");
    if (v.enabled) {
        qkz_stream::VideoSpec s;
        s.codec = qkz_stream::VideoCodec::kRV20;
        s.inputWidth = int(v.width);
        s.inputHeight = int(v.height);
        s.input = v.planar ? qkz_stream::PictureFormat::kI420 : qkz_stream::PictureFormat::kBGR24;
        // Without a set output size the input's sides are rounded up to even ones: 321 becomes 322
        // and 320 stays.
        s.width = m.width ? int(m.width) : int((v.width + 1) & ~1u);
        s.height = m.height ? int(m.height) : int((v.height + 1) & ~1u);
        s.rateNum = v.rateNum;
        s.rateDen = v.rateDen;
        // Compares the two fractions by cross-multiplying, with no rounding: 30000/1001 against
        // 15/1 is 30000 > 15015, so the cap applies. Setting keptRateNum is what makes encode drop
        // pictures.
        if (plan.maxRateNum > 0 && v.rateNum * plan.maxRateDen > plan.maxRateNum * v.rateDen) {
            s.rateNum = plan.maxRateNum;
            s.rateDen = plan.maxRateDen;
            keptRateNum = s.rateNum;
            keptRateDen = s.rateDen;
        }
        s.bitRate = plan.videoBitRate;
        // The peak equals the average rate, as the line has no room for bursts beyond the start
        // credit.
        s.maxBitRate = plan.videoBitRate;
        s.startCreditMs = plan.startCreditMs;
        s.keyIntervalMs = m.keyMs;
        videoStream = encoder->addVideoStream(s);
        if (videoStream < 0) return kFail;
    }
    if (a.enabled) {
        qkz_stream::AudioSpec s;
        s.codec = plan.audioCodec;
        s.sampleRate = plan.audioSampleRate;
        s.channels = plan.audioChannels;
        s.bitRate = plan.audioBitRate;
        s.inputSampleRate = int(a.sampleRate);
        s.inputChannels = int(a.channels);
        audioChannels = int(a.channels);
        audioStream = encoder->addAudioStream(s);
        if (audioStream < 0) return kFail;
    }
    static const char* const kTags[][2] = {{"Title", "title"}, {"Author", "author"}, {"Copyright", "copyright"}};
    for (const auto& t : kTags) {
        const std::string value = metadata->text(t[0]);
        // Absent and empty metadata entries are skipped, so no blank tags are passed on. Metadata
        // set after this point does not reach the encoder.
        if (!value.empty() && encoder->setTag(t[1], value) < 0) return kFail;
    }
    if (encoder->begin() < 0) {
        encoder->abort();
        // Marks the job as over so that the destructor does not abort the encoder a second time.
        finished = true;
        return kFail;
    }
    started = true;
    send(kEventStarted);
    return kOK;
}

// Handles one sample for either pin: checks it, writes it or leaves it out, then looks at its end
// flag. The flag is read after the write, so the last sample's data is still encoded.
RMResult Job::encode(PinState& pin, MediaSample& sample) {
    if (!started || finished) return statusValue("PNR_NOT_INITIALIZED");
    if (!pin.enabled) return statusValue("PNR_INVALID_OPERATION");
    if (pin.ended) return kUnexpected;
    int status;
    if (pin.video) {
        const int64_t expected = qkz_stream::pictureBytes(
            pin.planar ? qkz_stream::PictureFormat::kI420 : qkz_stream::PictureFormat::kBGR24, int(pin.width), int(pin.height));
        // A larger buffer is accepted, but only the expected bytes are passed on.
        if (expected <= 0 || int64_t(sample.data.size()) < expected) return kInvalidParameter;
        // Sample times are whole milliseconds cut down, so a picture may stand up to 1 ms early.
        const int64_t slot = keptRateNum > 0       ? (sample.start + 1) * keptRateNum / (keptRateDen * 1000)
                             : sample.start > lastStart ? lastSlot + 1
                                                        : lastSlot;
        // A picture that is left out counts as success, so its end-of-stream flag still takes
        // effect below.
        status = 0;
        if (slot > lastSlot) {
            lastSlot = slot;
            lastStart = sample.start;
            // Milliseconds times 10000 gives the encoder units of 100 ns: a start of 40 becomes
            // 400000.
            status = encoder->writeVideo(videoStream, sample.data.data(), expected, sample.start * 10000);
        }
    } else {
        // One frame is a 16-bit value for each channel. In stereo that is 4 bytes, so 4096 bytes
        // are 1024 frames and 4098 bytes are refused.
        const int frame = 2 * audioChannels;
        if (sample.data.size() % size_t(frame)) return kInvalidParameter;
        status = encoder->writeAudio(audioStream, reinterpret_cast<const int16_t*>(sample.data.data()),
                                     int(sample.data.size() / size_t(frame)), sample.start * 10000);
    }
    if (status < 0) return kFail;
    if (sample.flags & kSampleEndOfStream) {
        pin.ended = true;
        const PinState& a = *input->audio;
        const PinState& v = *input->video;
        // A disabled pin counts as ended, so a job with sound only finishes on the audio pin's end
        // marker.
        if ((!a.enabled || a.ended) && (!v.enabled || v.ended)) {
            finished = true;
            const int done = encoder->finish();
            // The stopped event goes out even when finish failed; the failure is reported only by
            // the return value of this last EncodeSample.
            send(kEventStopped);
            if (done < 0) return statusValue("PNR_WRITE_ERROR");
        }
    }
    return kOK;
}

RMResult Pin::EncodeSample(IRTAMediaSample* sample) {
    if (!sample) return kPointer;
    if (!state->job) return statusValue("PNR_NOT_INITIALIZED");
    // Passing the state lets the job tell which pin the sample came from, so one encode serves
    // both.
    return state->job->encode(*state, *static_cast<MediaSample*>(sample));
}

class Factory : public Counted<IRTAJobFactory> {
public:
    explicit Factory(RMEncoderMaker m) : makeEncoder(std::move(m)) {}
    // Makes the objects that need no settings to start from. The caller owns the single reference
    // of the result; an unknown id leaves it null.
    RMResult CreateInstance(const RMGuid& iid, void** result) override {
        if (!result) return kPointer;
        *result = nullptr;
        if (iid == kIID_EncodingJob) *result = static_cast<IRTAEncodingJob*>(new Job(makeEncoder));
        else if (iid == kIID_SampleAllocator) *result = static_cast<IRTASampleAllocator*>(new SampleAllocator);
        else if (iid == kIID_AudienceEnumerator) *result = static_cast<IRTAAudienceEnumerator*>(new AudienceEnumerator);
        else if (iid == kIID_PropertyBag) *result = static_cast<IRTAPropertyBag*>(new PropertyBag);
        else return statusValue("PNR_NOCLASS");
        return kOK;
    }
    // Makes the objects that are built from another one. An output profile ignores from, a media
    // profile only needs it to be non-null, and the rest must get a property bag.
    RMResult BuildInstance(const RMGuid& iid, IRTAUnknown* from, void** result) override {
        if (!result) return kPointer;
        *result = nullptr;
        if (iid == kIID_OutputProfile) {
            *result = static_cast<IRTAOutputProfile*>(new OutputProfile);
            return kOK;
        }
        if (iid == kIID_MediaProfile) {
            if (!from) return kPointer;
            *result = static_cast<IRTAMediaProfile*>(new MediaProfile);
            return kOK;
        }
        if (!from) return kPointer;
        IRTAPropertyBag* bagInterface = nullptr;
        // This also filters out objects that are not property bags. The query adds a reference,
        // which is why the later branches set status and run on to the Release instead of
        // returning.
        if (from->QueryInterface(kIID_PropertyBag, reinterpret_cast<void**>(&bagInterface)) < 0) return kNoInterface;
        PropertyBag* bag = static_cast<PropertyBag*>(bagInterface);
        RMResult status = kOK;
        if (iid == kIID_Input) {
            if (bag->text("pluginType") == "mediaSinkInput") *result = static_cast<IRTAInput*>(new Input);
            else status = kInvalidParameter;
        } else if (iid == kIID_Destination) {
            // A file destination needs both plugin names and a non-empty filename. The file itself
            // is not opened until StartEncoding.
            if (bag->text("pluginType") == "fileDestination" && bag->text("pluginName") == "rn-file-realmedia" &&
                !bag->text("filename").empty())
                *result = static_cast<IRTADestination*>(new Destination(bag->text("filename")));
            else status = kInvalidParameter;
        } else if (iid == kIID_StreamConfig) {
            *result = static_cast<IRTAStreamConfig*>(new StreamConfig);
        } else {
            status = statusValue("PNR_NOCLASS");
        }
        bag->Release();
        return status;
    }

protected:
    RMGuid ownIid() const override { return {0x7a1000ff, 255}; }

private:
    RMEncoderMaker makeEncoder;
};

}  // namespace

IRTAJobFactory* rmCreateRuntimeFactory(RMEncoderMaker makeEncoder) { return new Factory(std::move(makeEncoder)); }

// Expects four zero-terminated entries in exactly the order of kKeys, each a key followed directly
// by an existing folder, and one more zero byte after the last.
RMResult rmCheckAccessPath(const char* buffer) {
    if (!buffer) return kPointer;
    static const char* const kKeys[] = {"DT_Plugins=", "DT_Codecs=", "DT_EncSDK=", "DT_Common="};
    const char* p = buffer;
    for (const char* key : kKeys) {
        const size_t n = std::strlen(key);
        if (std::strncmp(p, key, n) != 0) return kInvalidParameter;
        if (!isFolder(p + n)) return statusValue("PNR_INVALID_PATH");
        // Steps over the entry and its terminator. The buffer must hold the closing zero byte,
        // because the next comparison or the final test reads from there.
        p += std::strlen(p) + 1;
    }
    // A fifth entry makes the buffer invalid even when the first four are good.
    return *p == '\0' ? kOK : kInvalidParameter;
}
