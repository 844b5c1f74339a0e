// The RealMedia runtime's start-up, its status texts and the event sink, and the encoding job's
// schedule over the recording form of the encoding layer (in process).

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "FakeSources.h"
#include "app/streaming/EncodingJob.h"
#include "app/streaming/RMRuntime.h"
#include "app/streaming/RealSdk.h"
#include "app/streaming/RecordingStreamEncoder.h"
#include "kernel/ErrorStack.h"
#include "support/TempDir.h"

using namespace vantro::streaming_test;
namespace fs = std::filesystem;

namespace {

// Both stacks outlive a single test, and the checks read their last record or expect them empty,
// so records of an earlier case must be gone first.
void clearStacks() {
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
}

// Counts matches that do not overlap, going on behind each one found. The part must not be empty:
// the search would then stay at the same place for ever.
int vantroCount(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Copies the texts in stack order, so back() is the latest record and the copy outlasts a clearing
// of the stack. Calling back() needs at least one record; in the assertions' messages it is
// evaluated only when the check has failed.
std::vector<std::string> messages(QKZ_ErrorStack& stack) {
    std::vector<std::string> out;
    for (const auto& r : stack.threadStack()) out.push_back(r.message);
    return out;
}

// The build tree's runtime folder (beside the program: <build>/lib/rm/).
std::string buildRuntime() {
    const fs::path program = VANTRO_BIN;
    return (program.parent_path().parent_path() / "lib/rm/").string();
}

// A library that loads but has no SetDllAccessPath, for the start-up step that looks the function
// up.
std::string noSymbolModule() {
    const fs::path program = VANTRO_BIN;
    return (program.parent_path().parent_path() / "lib/rm-test/rt_nosym.so").string();
}

// Sets or unsets an environment variable for one scope.
struct EnvScope {
    std::string name;
    // A null value removes the variable for the scope, which lets a test see the behaviour without
    // it whatever the caller's environment holds.
    EnvScope(const char* n, const char* value) : name(n) {
        if (value) ::setenv(n, value, 1);
        else ::unsetenv(n);
    }
    // The variable ends up unset, not put back to an earlier value.
    ~EnvScope() { ::unsetenv(name.c_str()); }
};

// A runtime folder X/bin/ with the chosen parts.
void makeRuntime(const fs::path& x, bool session, bool logging, bool folders, bool noSymbol = false) {
    const fs::path bin = x / "bin";
    fs::create_directories(bin / "tools");
    // The module without the symbol is copied under the session library's usual name, so loading
    // succeeds and only the later symbol lookup fails.
    if (session) fs::copy_file(noSymbol ? fs::path(noSymbolModule()) : fs::path(buildRuntime() + "tools/rmse3290.so"), bin / "tools/rmse3290.so");
    if (logging) fs::copy_file(buildRuntime() + "tools/rslo3290.so", bin / "tools/rslo3290.so");
    // Together with tools, which is always made, these hold the folders named in the access path,
    // and audiences besides. Leaving them out makes the runtime refuse the path although both
    // libraries load.
    if (folders)
        for (const char* f : {"plugins", "codecs", "common", "audiences"}) fs::create_directories(bin / f);
}

}  // namespace

TEST(RealSdk, StatusTexts) {
    // The text starts with a separator because it is meant to be appended to a message. Codes with
    // the top bit set are negative as int32_t, which is how failures are told from successes.
    EXPECT_EQ(RealSdk::statusText(int32_t(0x80004005u)), "; RealSDK status 0x80004005 (PNR_FAIL)");
    // A failure without a name still shows its number, in place of the name.
    EXPECT_EQ(RealSdk::statusText(int32_t(0x80049999u)), "; RealSDK status 0x80049999 (code=0x80049999)");
    EXPECT_EQ(RealSdk::statusText(qkz_rm::statusValue("PNR_S_FALSE")), "");
    EXPECT_EQ(RealSdk::statusText(0), "");
    EXPECT_EQ(qkz_rm::statusValue("PNR_INVALID_PARAMETER"), int32_t(0x80070057u));
    // A positive value, so callers that test for status < 0 do not take it for a failure.
    EXPECT_GT(qkz_rm::statusValue("PNR_PROP_DELETE_PENDING"), 0);
    // Every name once, every value distinct and named back.
    ASSERT_EQ(qkz_rm::statusCount(), 263);
    std::set<std::string> names;
    std::set<int32_t> values;
    for (int i = 0; i < qkz_rm::statusCount(); ++i) {
        const std::string name = qkz_rm::statusNameAt(i);
        EXPECT_TRUE(names.insert(name).second) << name;
        const int32_t v = qkz_rm::statusValue(name);
        // Values have to be distinct for the way back from value to name to be unambiguous; two
        // names on one value would fail here before the lookup below does.
        EXPECT_TRUE(values.insert(v).second) << name;
        EXPECT_EQ(qkz_rm::statusName(v), name);
    }
}

TEST(RealSdk, EventSinkCountsAndAnswers) {
    EventSink* sink = new EventSink;
    // The sink starts with no reference, so its maker must take the first one. The TestCounted
    // objects further down start at one instead.
    EXPECT_EQ(sink->AddRef(), 1u);
    // Without a place for the result the query is refused, even for an interface the sink has.
    EXPECT_EQ(sink->QueryInterface(qkz_rm::kIID_EventSink, nullptr), int32_t(0x80004003u));
    void* out = nullptr;
    EXPECT_EQ(sink->QueryInterface(qkz_rm::kIID_Input, &out), int32_t(0x80004005u));
    EXPECT_EQ(sink->QueryInterface(qkz_rm::kIID_EventSink, &out), 0);
    // The pointer handed out must be that of the interface, as callers cast the void pointer
    // straight back to it; hence the cast through IRTAEventSink before the comparison.
    EXPECT_EQ(out, static_cast<void*>(static_cast<IRTAEventSink*>(sink)));
    EXPECT_EQ(sink->Release(), 1u);  // the query's reference
    // Event code 1 sets the stopped flag alone; the job's two waits depend on the flags being
    // separate.
    sink->OnEvent(1, 0, 0, 0);
    EXPECT_TRUE(sink->stopped.load());
    EXPECT_FALSE(sink->started.load());
    EXPECT_EQ(sink->Release(), 0u);  // deleted (ASan would see a leak or a second free)
}

TEST(RealSdk, StartUpFindsAndChecksTheRuntime) {
    clearStacks();
    vantro::test::TempDir dir("rm_sdk");
    const fs::path x = fs::path(dir.path()) / "sdk";
    fs::create_directories(x);
    // With or without a closing slash the variable must lead to the same folder, X/bin/, with no
    // doubled slash in the path or the message.
    for (const std::string& value : {x.string(), x.string() + "/"}) {
        EnvScope env("RTASDK_DIR", value.c_str());
        RealSdk sdk("");
        // The folder is settled before any library is loaded, so it can be read from an object
        // that did not become ready.
        EXPECT_EQ(sdk.getSdkDir(), x.string() + "/bin/");
        EXPECT_FALSE(sdk.isReady());
        EXPECT_EQ(messages(qkzErrors()).back(),
                  "RealSdk.initSessionDll: library load failure '" + x.string() + "/bin/tools/rmse3290.so'");
        clearStacks();
    }
    {
        // Without the variable: the parent of the program's folder, then lib/rm/ (the build tree).
        EnvScope env("RTASDK_DIR", nullptr);
        RealSdk sdk("");
        // The running test program's own path, read from Linux's /proc, because the fallback
        // starts from the program that is executing and not from VANTRO_BIN.
        const fs::path self = fs::read_symlink("/proc/self/exe");
        EXPECT_EQ(sdk.getSdkDir(), self.parent_path().parent_path().string() + "/lib/rm/");
        clearStacks();
    }
    struct Case {
        const char* name;
        bool session, logging, folders, noSymbol;
        // Each '@' stands for the case's root folder; an empty text means that start-up must
        // succeed.
        std::string message;
    };
    // Each case lacks one thing, so each stops at a different step: loading the logging library,
    // finding the function, calling it. In the message of the last failure the entries are parted
    // by '|', where the buffer itself has zero bytes.
    const std::vector<Case> cases = {
        {"nolog", true, false, true, false, "RealSdk.initLoggingDll: library load failure '@/bin/tools/rslo3290.so'"},
        {"nosym", true, true, true, true, "RealSdk.setDllAccessPath: getProc(SetDllAccessPath) failed"},
        {"nodirs", true, true, false, false,
         "RealSdk.setDllAccessPath: SetDllAccessPath failed 'DT_Plugins=@/bin/plugins|DT_Codecs=@/bin/codecs|"
         "DT_EncSDK=@/bin/tools|DT_Common=@/bin/common'"},
        {"whole", true, true, true, false, ""},
    };
    for (const Case& c : cases) {
        const fs::path root = fs::path(dir.path()) / c.name;
        makeRuntime(root, c.session, c.logging, c.folders, c.noSymbol);
        std::string expected = c.message;
        // Ends only if the root holds no '@' itself, since the search begins again from the front
        // after each replacement.
        for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, root.string());
        EnvScope env("RTASDK_DIR", root.c_str());
        {
            // The object lives in an inner scope, so it is gone before the stacks are cleared and
            // nothing it records while closing reaches the next case.
            RealSdk sdk("");
            EXPECT_EQ(sdk.isReady(), expected.empty()) << c.name;
            if (!expected.empty()) {
                ASSERT_FALSE(qkzErrors().empty()) << c.name;
                EXPECT_EQ(messages(qkzErrors()).back(), expected);
            }
        }
        clearStacks();
    }
}

TEST(RealSdk, TheAccessPathBufferAsTheRuntimeReceivesIt) {
    const std::string b = RealSdk::accessPathBuffer("/r/bin/");
    // The length is given because the text holds zero bytes, at the first of which a plain string
    // would stop. The entries take 26, 24, 23 and 24 bytes with their own zeros, and one more zero
    // closes the list: 98.
    const std::string expected("DT_Plugins=/r/bin/plugins\0DT_Codecs=/r/bin/codecs\0DT_EncSDK=/r/bin/tools\0"
                               "DT_Common=/r/bin/common\0\0",
                               98);
    EXPECT_EQ(b, expected);
    // The form is right but the folders do not exist, so the runtime's check refuses the path; the
    // build tree's folders below pass the same check.
    EXPECT_EQ(rmCheckAccessPath(b.data()), qkz_rm::statusValue("PNR_INVALID_PATH"));
    const std::string good = RealSdk::accessPathBuffer(buildRuntime());
    EXPECT_EQ(rmCheckAccessPath(good.data()), 0);
}

namespace {

// Hands the job's calls to a recorder the test keeps.
class Forwarding : public StreamEncoder {
public:
    // The runtime owns the forwarding object and may destroy it when it likes. The recorder is
    // only referred to, so it must outlive the runtime's objects and can still be read after
    // encoding.
    explicit Forwarding(RecordingStreamEncoder& r) : rec(r) {}
    int open(const std::string& p, qkz_stream::Container c) override { return rec.open(p, c); }
    int addVideoStream(const qkz_stream::VideoSpec& s) override { return rec.addVideoStream(s); }
    int addAudioStream(const qkz_stream::AudioSpec& s) override { return rec.addAudioStream(s); }
    int setTag(const std::string& k, const std::string& v) override { return rec.setTag(k, v); }
    int begin() override { return rec.begin(); }
    int writeVideo(int s, const uint8_t* b, int64_t n, int64_t t) override { return rec.writeVideo(s, b, n, t); }
    int writeAudio(int s, const int16_t* p, int n, int64_t t) override {
        // Keeps the first buffer only, because the recorder notes sizes and times but the sample
        // test needs the values. n counts samples per channel, so the copy is n times the
        // channels: 4800 in stereo gives 9600 values.
        if (firstAudio && firstAudio->empty()) firstAudio->assign(p, p + size_t(n) * size_t(rec.audioSpec.inputChannels));
        return rec.writeAudio(s, p, n, t);
    }
    std::vector<int16_t>* firstAudio = nullptr;
    int finish() override { return rec.finish(); }
    void abort() override { rec.abort(); }

private:
    RecordingStreamEncoder& rec;
};

// Reference counts for the test's own runtime objects (one reference held by their maker).
template <class I>
class TestCounted : public I {
public:
    RMResult QueryInterface(const RMGuid&, void** result) override {
        // Clears the caller's pointer before refusing, so a caller that ignores the status does
        // not go on with a stale one.
        if (result) *result = nullptr;
        return qkz_rm::kNoInterface;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override {
        // The count is copied first because refs no longer exists once the object has deleted
        // itself.
        const uint32_t left = --refs;
        if (left == 0) delete this;
        return left;
    }

private:
    // Starts at the maker's own reference, so a single Release() without any AddRef() destroys the
    // object.
    uint32_t refs = 1;
};

// Hands the runtime's events on to one sink, all but the withheld one.
class FilterSink : public TestCounted<IRTAEventSink> {
public:
    // Takes a reference of its own, so the sink stays alive as long as the filter may still pass
    // events to it; the destructor gives it back.
    FilterSink(IRTAEventSink* s, uint32_t w) : sink(s), withheld(w) { sink->AddRef(); }
    ~FilterSink() override { sink->Release(); }
    RMResult OnEvent(uint32_t code, uint64_t a, uint64_t b, uint64_t c) override {
        // The withheld event is answered with success, so the runtime goes on as if it had been
        // delivered and only the waiting job notices.
        return code == withheld ? qkz_rm::kOK : sink->OnEvent(code, a, b, c);
    }
    IRTAEventSink* const sink;
    const uint32_t withheld;
};

// The runtime's job, except that one event never reaches its subscribers: a runtime that
// stalls, for the job's bounded waits.
class WithholdingJob : public TestCounted<IRTAEncodingJob> {
public:
    // Takes over the caller's reference to the real job without adding one; the destructor
    // releases it.
    WithholdingJob(IRTAEncodingJob* j, uint32_t w) : real(j), withheld(w) {}
    ~WithholdingJob() override {
        for (FilterSink* f : filters) f->Release();
        real->Release();
    }
    RMResult GetEventManager(IRTAEventManager** manager) override {
        if (!manager) return qkz_rm::kPointer;
        IRTAEventManager* inner = nullptr;
        const RMResult status = real->GetEventManager(&inner);
        // Passes on a failure, or a success without a manager, as it came; there is nothing to
        // wrap and the caller's pointer is left alone.
        if (status < 0 || !inner) return status;
        *manager = new Manager(inner, *this);
        return status;
    }
    RMResult SetInput(IRTAInput* in) override { return real->SetInput(in); }
    RMResult AddOutputProfile(IRTAOutputProfile* p) override { return real->AddOutputProfile(p); }
    RMResult GetOutputProfile(uint32_t i, IRTAOutputProfile** p) override { return real->GetOutputProfile(i, p); }
    RMResult GetMetaData(IRTAPropertyBag** bag) override { return real->GetMetaData(bag); }
    RMResult StartEncoding(uint32_t mode) override { return real->StartEncoding(mode); }
    RMResult StopEncoding() override { return real->StopEncoding(); }

private:
    class Manager : public TestCounted<IRTAEventManager> {
    public:
        // Takes over the reference to the real manager but holds the job by plain reference, so it
        // has to be released before the job is destroyed.
        Manager(IRTAEventManager* m, WithholdingJob& j) : inner(m), job(j) {}
        ~Manager() override { inner->Release(); }
        RMResult Subscribe(IRTAEventSink* sink) override {
            if (!sink) return qkz_rm::kPointer;
            // The real manager gets the filter in place of the caller's sink. The job keeps the
            // filter, since Unsubscribe() must later find it by the sink it stands for.
            FilterSink* f = new FilterSink(sink, job.withheld);
            job.filters.push_back(f);
            return inner->Subscribe(f);
        }
        RMResult Unsubscribe(IRTAEventSink* sink) override {
            // The real manager knows only the filter, so the caller's sink is translated first; a
            // sink that was never subscribed here gives a failure.
            for (FilterSink* f : job.filters)
                if (f->sink == sink) return inner->Unsubscribe(f);
            return qkz_rm::kFail;
        }

    private:
        IRTAEventManager* inner;
        WithholdingJob& job;
    };

    IRTAEncodingJob* real;
    const uint32_t withheld;
    // Holds the first reference to each filter until the job goes, even when its sink has been
    // unsubscribed in the meantime.
    std::vector<FilterSink*> filters;
};

class WithholdingFactory : public TestCounted<IRTAJobFactory> {
public:
    WithholdingFactory(IRTAJobFactory* f, uint32_t w) : real(f), withheld(w) {}
    ~WithholdingFactory() override { real->Release(); }
    RMResult CreateInstance(const RMGuid& iid, void** result) override {
        const RMResult status = real->CreateInstance(iid, result);
        // Only encoding jobs are wrapped; other objects pass through unchanged. The new job takes
        // over the reference that the real factory just gave out, and the casts name the exact
        // interface because the void pointer carries no type.
        if (status >= 0 && result && *result && iid == qkz_rm::kIID_EncodingJob)
            *result = static_cast<IRTAEncodingJob*>(new WithholdingJob(static_cast<IRTAEncodingJob*>(*result), withheld));
        return status;
    }
    RMResult BuildInstance(const RMGuid& iid, IRTAUnknown* from, void** result) override {
        return real->BuildInstance(iid, from, result);
    }

private:
    IRTAJobFactory* real;
    const uint32_t withheld;
};

// One encoding from end to end over the recorder. The constructor starts the runtime and makes the
// sources, setUp() makes and configures the job, the test calls encode() and then reads rec. The
// recorder and firstAudio are declared ahead of sdk and job because the runtime's encoder refers
// to them.
struct JobRun {
    RecordingStreamEncoder rec;
    std::vector<int16_t> firstAudio;
    // Read by setUp(), so a test must change it before that call. Mode 4 gives one channel, mode 1
    // two.
    int audioMode = 1;
    std::unique_ptr<RealSdk> sdk;
    std::unique_ptr<EncodingJob> job;
    QKZ_YbrImgSrcHndle pictures;
    QKZ_PCMBiteSrcHndle sound;
    // The same object that the sound handle holds, kept under its own type so that a test can set
    // a gap and read skippedTicks.
    FakeSound* fakeSound = nullptr;
    double rate;

    int width = 64;

    JobRun(int frames, int bites, double frameRate = 25.0, int sampleRate = 48000, int withheldEvent = -1,
           int pictureWidth = 64)
        : rate(frameRate), width(pictureWidth) {
        clearStacks();
        // The override is shared by all RealSdk objects, so it is set just for the construction
        // below and removed straight after; left in place, it would hand later objects a lambda
        // that points to this run.
        RealSdk::factoryOverride() = [this, withheldEvent] {
            IRTAJobFactory* factory = rmCreateRuntimeFactory([this] {
                auto f = std::make_unique<Forwarding>(rec);
                f->firstAudio = &firstAudio;
                return f;
            });
            // A negative event number means that nothing is withheld, and the runtime's own
            // factory is used unwrapped.
            if (withheldEvent < 0) return factory;
            return static_cast<IRTAJobFactory*>(new WithholdingFactory(factory, uint32_t(withheldEvent)));
        };
        sdk = std::make_unique<RealSdk>(buildRuntime());
        RealSdk::factoryOverride() = nullptr;
        pictures = QKZ_YbrImgSrcHndle(new FakePictures(width, 48, frames));
        fakeSound = new FakeSound(sampleRate, bites);
        fakeSound->continuousAudio = true;
        sound = QKZ_PCMBiteSrcHndle(fakeSound);
    }
    bool setUp() {
        if (!sdk->isReady()) return false;
        job = std::make_unique<EncodingJob>(*sdk);
        QKZ_VidInfo video;
        video.width = width;
        video.height = 48;
        video.frameRate = float(rate);
        video.bitRate = 1000000;
        QKZ_AudioParams audio{2, 192000, fakeSound->rate, audioMode};
        return job->setupInput(audio, video) && job->setupDestination("unused.rm") && job->setupMediaProfile(0, 0, 6) &&
               job->setMetadata("A", "T", "", false);
    }
    ~JobRun() {
        // The job was built on the sdk, so it goes first. Both are reset by hand, not left to the
        // members' destruction, so that the stacks are cleared after anything they record while
        // closing.
        job.reset();
        sdk.reset();
        clearStacks();
    }
    std::vector<int64_t> times(RecordingStreamEncoder::Kind kind) const {
        std::vector<int64_t> out;
        for (const auto& c : rec.calls())
            if (c.kind == kind) out.push_back(c.time / 10000);
        return out;
    }
    int countOf(RecordingStreamEncoder::Kind kind) const {
        int n = 0;
        for (const auto& c : rec.calls()) n += c.kind == kind;
        return n;
    }
};

// Outside any class because the progress callback is a plain function; a test must empty it before
// its run.
std::vector<int> seen;
int32_t recordProgress(void*, int32_t count) {
    seen.push_back(count);
    return 0;
}
// A result other than 0 asks the job to stop.
int32_t stopAt20(void*, int32_t count) { return count >= 20 ? 1 : 0; }

}  // namespace

TEST(EncodingJob, ScheduleInRunsAndInStrictTurns) {
    {
        JobRun r(25, 10);  // 1 s of pictures and of sound
        ASSERT_TRUE(r.setUp()) << messages(qkzErrors()).back();
        seen.clear();
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, recordProgress, nullptr)) << messages(qkzErrors()).back();
        // Equal times give audio first; a run goes on while its time is not later.
        EXPECT_EQ(r.job->sequence().substr(0, 11), "AVVVAVVVAVV");
        // Progress comes with every tenth picture, counted from 0, so the end at 25 is not
        // reported.
        EXPECT_EQ(seen, (std::vector<int>{0, 10, 20}));
        const auto video = r.times(RecordingStreamEncoder::kVideo);
        ASSERT_EQ(video.size(), 25u);
        EXPECT_EQ(video[1], 40);
        EXPECT_EQ(r.countOf(RecordingStreamEncoder::kFinish), 1);
        EXPECT_EQ(r.countOf(RecordingStreamEncoder::kAbort), 0);
        // The metadata reach the file's tags; an empty text is not set.
        int tags = 0;
        for (const auto& c : r.rec.calls())
            if (c.kind == RecordingStreamEncoder::kSetTag) ++tags;
        EXPECT_EQ(tags, 2);
        EXPECT_TRUE(qkzErrors().empty());
    }
    {
        // Once the video is done the rest of the sound goes in one run.
        JobRun r(5, 10);
        ASSERT_TRUE(r.setUp());
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        // The five pictures end at 200 ms with two bites sent, which leaves eight bites for the
        // last run.
        EXPECT_EQ(r.job->sequence(), "AVVVAVVAAAAAAAA");
    }
    {
        ::setenv("QKZ_REALSDK_NOT_USEWHILE", "1", 1);
        JobRun r(6, 3, 10.0);  // pictures as long as the bites: equal times throughout
        ASSERT_TRUE(r.setUp());
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        ::unsetenv("QKZ_REALSDK_NOT_USEWHILE");
        // One sample from each side in turn, until the three bites are used up and the last three
        // pictures follow alone. Runs would give AVVAAVVVV with these equal times, so the order
        // shows which schedule was used.
        EXPECT_EQ(r.job->sequence(), "AVAVAVVVV");
    }
}

TEST(EncodingJob, StopRequestAndLostLastSamples) {
    {
        JobRun r(50, 20);
        ASSERT_TRUE(r.setUp());
        EXPECT_FALSE(r.job->encode(r.sound, r.pictures, false, stopAt20, nullptr));
        EXPECT_EQ(messages(qkzErrors()).back(), "Encoding stopped by user request");
        EXPECT_EQ(r.countOf(RecordingStreamEncoder::kAbort), 1);
        EXPECT_EQ(r.countOf(RecordingStreamEncoder::kFinish), 0);
        // The callback sees 20 before the picture with that index is sent, so pictures 0 to 19
        // have reached the encoder, and the file is abandoned rather than finished.
        EXPECT_EQ(r.times(RecordingStreamEncoder::kVideo).size(), 20u);
    }
    for (const bool video : {true, false}) {
        // The last sample is refused: finish sends an empty one at (start, start) with the flag.
        JobRun r(10, 4);
        ASSERT_TRUE(r.setUp());
        // Calls are counted from 1, so these are the last of the 10 pictures and the last of the 4
        // bites.
        r.rec.failCall(video ? RecordingStreamEncoder::kVideo : RecordingStreamEncoder::kAudio, video ? 10 : 4);
        EXPECT_FALSE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));  // a problem sample
        const auto warnings = messages(qkzWarnings());
        const std::string expected = video ? "The last video frame in the output may be black due to corrupt data."
                                           : "The very end of the output may be silent due to missing/corrupt data.";
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end());
        EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                            video ? "Total number problem video frames = 1" : "Total number of audio problems = 1"),
                  warnings.end());
        // The run reports failure because of the problem sample, yet the file is still finished
        // and not abandoned.
        EXPECT_EQ(r.countOf(RecordingStreamEncoder::kFinish), 1);
        const auto t = r.times(video ? RecordingStreamEncoder::kVideo : RecordingStreamEncoder::kAudio);
        ASSERT_GE(t.size(), 2u);
        // Both cases meet at 400 ms: the last picture began at 360 and lasts 40, the last bite
        // began at 300 and lasts 100.
        EXPECT_EQ(t.back(), 400);  // the replacement, at the start time after the last sample
    }
}

TEST(EncodingJob, AudioGapDropsFramesAndTimesStayOnTheGrid) {
    {
        // A gap of 3.5 frame periods: 3 frames dropped, half a period left, fewer bites wanted.
        JobRun r(50, 20);
        r.fakeSound->gapAtBite = 2;
        // At 25 pictures a second one frame is 3600 ticks of the 90 kHz clock, so the gap is 12600
        // ticks. Three whole frames take 10800, and the 1800 left over are what skippedTicks must
        // show.
        r.fakeSound->gapTicks = 3600 * 7 / 2;
        ASSERT_TRUE(r.setUp());
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        EXPECT_EQ(r.fakeSound->skippedTicks, 1800);
        const auto video = r.times(RecordingStreamEncoder::kVideo);
        EXPECT_EQ(video.size(), 47u);
        // 3 frames x 40 ms = 120 ms of sound fewer: one 100-ms bite.
        EXPECT_EQ(r.times(RecordingStreamEncoder::kAudio).size(), 19u);
        // Output times follow the pictures written, not those read, so the dropped ones leave no
        // hole in the file.
        for (size_t i = 1; i < video.size(); ++i) EXPECT_EQ(video[i] - video[i - 1], 40) << i;
        const auto warnings = messages(qkzWarnings());
        EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                            "Source had audio gaps; 3 video frames dropped to deliver continuous audio."),
                  warnings.end());
    }
    {
        // 30000/1001: samples 0-32 and 33-65 ms; the layer gets the start times.
        JobRun r(3, 1, 30000.0 / 1001.0);
        ASSERT_TRUE(r.setUp());
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        // A picture lasts 33.37 ms; the starts at 33.37 and 66.73 are cut to 33 and 66. Adding up
        // a rounded 33 would drift with each picture.
        EXPECT_EQ(r.times(RecordingStreamEncoder::kVideo), (std::vector<int64_t>{0, 33, 66}));
        // The job is given the rate as a float, but the encoder must receive the exact fraction.
        EXPECT_EQ(r.rec.videoSpec.rateNum, 30000);
        EXPECT_EQ(r.rec.videoSpec.rateDen, 1001);
    }
}

TEST(EncodingJob, MonoAndStereoSamples) {
    for (const int mode : {4, 1}) {
        JobRun r(5, 2);
        r.audioMode = mode;
        ASSERT_TRUE(r.setUp());
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        const int channels = mode == 4 ? 1 : 2;
        EXPECT_EQ(r.rec.audioSpec.inputChannels, channels);
        // Each sample holds one bite: samples per bite x channels x 2 bytes.
        for (const auto& c : r.rec.calls())
            if (c.kind == RecordingStreamEncoder::kAudio) {
                // The size counts samples per channel, so 100 ms at 48000 Hz is 4800 in mono and
                // in stereo alike.
                EXPECT_EQ(c.size, 4800);
            }
        ASSERT_EQ(r.firstAudio.size(), size_t(4800 * channels));
        for (int k : {1, 7, 100}) {
            const double t = double(k) / 48000.0;
            // The source's own formula, cut to 16 bits in the same way, so the values must match
            // exactly. At k = 1 the left channel holds 460 and the right 690, which would show up
            // swapped or mixed channels.
            EXPECT_EQ(r.firstAudio[size_t(k * channels)], int16_t(8000.0 * std::sin(2.0 * M_PI * 440.0 * t)));
            if (channels == 2) {
                EXPECT_EQ(r.firstAudio[size_t(k * 2 + 1)], int16_t(8000.0 * std::sin(2.0 * M_PI * 660.0 * t)));
            }
        }
    }
}

// The waits for the runtime's events end after their limit (60 s unless set) with their
// records; an event that has come costs no wait at all.
TEST(EncodingJob, EventWaitsGiveUpAfterTheirLimit) {
    // Checked before the limit is shortened, since the function returns a reference that the tests
    // can write to.
    EXPECT_EQ(EncodingJob::eventWaitLimit(), 60);
    struct Limit {
        Limit() { EncodingJob::eventWaitLimit() = 1; }
        // Restores the limit even when a failed ASSERT leaves the test early; otherwise later
        // tests would run with one second.
        ~Limit() { EncodingJob::eventWaitLimit() = 60; }
    } limit;
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    {
        JobRun r(10, 4, 25.0, 48000, int(qkz_rm::kEventStarted));
        ASSERT_TRUE(r.setUp());
        const auto t0 = Clock::now();
        EXPECT_FALSE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        const double waited = seconds(t0);
        // The lower bound shows that the job really waited out the limit; the upper one is wide,
        // to allow for a busy machine.
        EXPECT_GE(waited, 1.0);
        EXPECT_LT(waited, 10.0);
        EXPECT_EQ(messages(qkzErrors()).back(), "EncodingJob.startEncoding: no started event after 1 seconds");
        EXPECT_EQ(r.countOf(RecordingStreamEncoder::kVideo), 0);  // nothing fed to a job that never started
        EXPECT_EQ(r.countOf(RecordingStreamEncoder::kAbort), 1);  // and the file abandoned
    }
    {
        JobRun r(10, 4, 25.0, 48000, int(qkz_rm::kEventStopped));
        ASSERT_TRUE(r.setUp());
        const auto t0 = Clock::now();
        EXPECT_FALSE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        EXPECT_GE(seconds(t0), 1.0);
        EXPECT_EQ(messages(qkzErrors()).back(), "EncodingJob.stopEncoding: no stopped event after 1 seconds");
        // All pictures were sent and the file was finished; only the confirmation is lacking, and
        // that alone makes encode() fail.
        EXPECT_EQ(r.countOf(RecordingStreamEncoder::kVideo), 10);
        EXPECT_EQ(r.countOf(RecordingStreamEncoder::kFinish), 1);
    }
    {
        // Both events come at once: no second is spent waiting for them.
        JobRun r(10, 4);
        ASSERT_TRUE(r.setUp());
        const auto t0 = Clock::now();
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        // Just under the one-second limit, so even a single wait that ran its full time would fail
        // the check.
        EXPECT_LT(seconds(t0), 0.9);
        EXPECT_TRUE(qkzErrors().empty());
    }
}

// The traces the environment asks for, on standard error.
TEST(EncodingJob, SequenceCountAndSampleTraces) {
    struct Case {
        const char* variable;
        std::string expected;
    };
    // Both traces describe the same run of 5 pictures and 10 bites. The counts 1, 3, 1, 2 and 8
    // are the lengths of the letter runs; the closing video loop has nothing left and reports 0.
    // Each entry line shows both clocks in milliseconds before the loop's first sample.
    const Case cases[] = {
        {"QKZ_REALSDK_TRACKSEQUENCE", "EncodingJob AV sequence: AVVVAVVAAAAAAAA\n"},
        {"QKZ_REALSDK_TRACKCOUNTS",
         "---------- EncodingJob::processSamples ------------\n"
         "A: audio=0<=video=0\nExited audio loop: audio.ms > video.ms\n :: 1 audio samples\n"
         "V: video=0<=audio=100\nExited video loop: video.ms > audio.ms\n :: 3 video samples\n"
         "A: audio=100<=video=120\nExited audio loop: audio.ms > video.ms\n :: 1 audio samples\n"
         "V: video=120<=audio=200\nExited video loop: no more video samples needed\n :: 2 video samples\n"
         "A: audio=200<=video=200\nExited audio loop: no more audio samples needed\n :: 8 audio samples\n"
         "Exited video loop: no more video samples needed\n :: 0 video samples\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        EnvScope trace(c.variable, "1");
        JobRun r(5, 10);
        ASSERT_TRUE(r.setUp());
        // Capturing starts after setUp(), so the exact comparison covers only what encode()
        // prints.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
    {
        // The per-sample lines: one a picture, and the dropped count when the processor goes.
        EnvScope report("QKZ_REALSDK_REPORT", "1");
        JobRun r(5, 10);
        ASSERT_TRUE(r.setUp());
        testing::internal::CaptureStderr();
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr));
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vantroCount(text, "VideoProcessor::fillBufferWithData\n"), 5) << text;
        // The text is taken while the run object still lives, so the video processor must be gone
        // by the time encode() returns.
        EXPECT_EQ(vantroCount(text, "VideoProcessor.numDroppedFrames=0\n"), 1) << text;
        EXPECT_EQ(vantroCount(text, "AudioProcessor() samplesReqd="), 1) << text;
    }
}

// Pictures of even sides go to the runtime as the decoder's planes (I420, colour format 1); an
// odd side takes bottom-up BGR24 (colour format 0).
TEST(EncodingJob, PictureFormatFollowsTheSidesEvenness) {
    for (const int width : {64, 63}) {
        SCOPED_TRACE(width);
        JobRun r(3, 2, 25.0, 48000, -1, width);
        ASSERT_TRUE(r.setUp()) << messages(qkzErrors()).back();
        EXPECT_TRUE(r.job->encode(r.sound, r.pictures, false, nullptr, nullptr)) << messages(qkzErrors()).back();
        // I420 stores its colour planes at half the width and height, which needs even sides. The
        // height is 48 throughout, so the width alone decides here.
        const auto format = width % 2 ? qkz_stream::PictureFormat::kBGR24 : qkz_stream::PictureFormat::kI420;
        EXPECT_EQ(r.rec.videoSpec.input, format);
        int pictures = 0;
        for (const auto& c : r.rec.calls())
            if (c.kind == RecordingStreamEncoder::kVideo) {
                ++pictures;
                // The buffer must have exactly the size of the announced format; for 64 by 48 in
                // I420 that is 3072 bytes of luma and 1536 of colour, 4608 in all.
                EXPECT_EQ(c.size, qkz_stream::pictureBytes(format, width, 48));
            }
        EXPECT_EQ(pictures, 3);
    }
}
