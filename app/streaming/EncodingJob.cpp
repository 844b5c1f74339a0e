/*
 * Drives one RealMedia encoding from set-up to the finished file. The constructor obtains the job
 * and subscribes a sink whose started and stopped flags encode() later waits on. The set-up steps
 * then describe input, destination and media profile; the destination step adds the output profile
 * that the media profile step fetches, so it comes first. encode() starts the job, lets
 * processSamples merge audio and video by start time, and closes the streams in one of three ways:
 * normally, at a shrunk source, or stopped by the callback.
 */
#include "app/streaming/EncodingJob.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/streaming/FormatOptions.h"
#include "app/streaming/StreamingTask.h"
#include "kernel/ErrorStack.h"

namespace {

void push(const std::string& where, const std::string& what) { qkzErrors().push(where + ": " + what); }

}  // namespace

// Answers a reference, so a caller can change the limit for every job in the process. Both waits
// in encode() and their messages read it.
int& EncodingJob::eventWaitLimit() {
    static int seconds = 60;
    return seconds;
}

// Leaves either both job and sink set or both null, so hasJob() tells whether construction
// succeeded; the methods that need the job test it and answer false without one.
EncodingJob::EncodingJob(RealSdk& s) : sdk(s) {
    if (!sdk.createInstance(qkz_rm::kIID_EncodingJob, reinterpret_cast<void**>(&job)) || !job) {
        // A status that does not read as a failure (not negative) is replaced by kFail, so that a
        // failed step is never reported with a success code. The set-up steps below do the same.
        sdk.check("EncodingJob", "CreateInstance(IID_IRTAEncodingJob) failed",
                  sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        job = nullptr;
        return;
    }
    // The base class releases what iface holds. Each failure path below that releases the job by
    // hand therefore clears iface too, or the job would be released twice.
    iface = job;
    sink = new EventSink;
    // This first reference belongs to the EncodingJob and is given back in the destructor. With
    // any other count the sink is deleted directly instead of released.
    if (sink->AddRef() != 1) {
        delete sink;
        sink = nullptr;
        job->Release();
        job = nullptr;
        iface = nullptr;
        return;
    }
    IRTAEventManager* manager = nullptr;
    bool subscribed = sdk.check("EncodingJob", "GetEventManager", job->GetEventManager(&manager)) && manager;
    if (subscribed) subscribed = sdk.check("EncodingJob", "Subscribe", manager->Subscribe(sink));
    // Needed only for the subscription, so it is released whether or not Subscribe succeeded.
    if (manager) manager->Release();
    if (!subscribed) {
        // Without events the job could only wait for ever: it is given up here.
        sink->Release();
        sink = nullptr;
        job->Release();
        job = nullptr;
        iface = nullptr;
    }
}

EncodingJob::~EncodingJob() {
    // Unsubscribing comes before the sink's own reference is dropped, while both job and sink are
    // still there. The pins go before the input they were made from.
    if (sink && job) {
        IRTAEventManager* manager = nullptr;
        if (sdk.check("~EncodingJob", "GetEventManager", job->GetEventManager(&manager)) && manager) {
            sdk.check("~EncodingJob", "Unsubscribe", manager->Unsubscribe(sink));
            manager->Release();
        }
    }
    if (sink) sink->Release();
    audioPin.reset();
    videoPin.reset();
    input.reset();
    // IRTA_wrapper releases the job.
}

// The order matters: the bag is filled before the Input is built from it, and the pins are
// configured once the job has its input. The first failure ends the step.
bool EncodingJob::setupInput(const QKZ_AudioParams& audio, const QKZ_VidInfo& video) {
    if (!job) return false;
    PropertyBag bag(sdk);
    if (!bag.get()) return false;
    if (!bag.setString("pluginType", "mediaSinkInput")) {
        sdk.check("EncodingJob.setupInput", "mediaSinkInput", sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        return false;
    }
    if (!bag.setBool("isRealTime", false)) {
        sdk.check("EncodingJob.setupInput", "not REAL TIME", sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        return false;
    }
    input = std::make_unique<Input>(sdk, bag);
    if (!input->get()) return false;
    if (!sdk.check("EncodingJob.setupInput", "SetInput", job->SetInput(input->get()))) return false;
    return configureAudioPin(audio) && configureVideoPin(video);
}

bool EncodingJob::configureAudioPin(const QKZ_AudioParams& audio) {
    if (!input) return false;
    // The pin is made on the first call and reused by later ones, which then just enable and
    // initialise it again.
    if (!audioPin) {
        audioPin = std::make_unique<AudioPin>(sdk, *input);
        if (!audioPin->hasInterface()) {
            // A pin without its interface is dropped, so a later call tries again and encode()
            // refuses to run on it.
            audioPin.reset();
            push("EncodingJob.configureAudioPin", "no audio pin");
            return false;
        }
    }
    if (!audioPin->enable()) {
        push("EncodingJob.configureAudioPin", "Enable");
        return false;
    }
    return audioPin->initialise(audio);
}

// Follows the same steps as configureAudioPin: create once, enable, then initialise with the
// picture format.
bool EncodingJob::configureVideoPin(const QKZ_VidInfo& video) {
    if (!input) return false;
    if (!videoPin) {
        videoPin = std::make_unique<VideoPin>(sdk, *input);
        if (!videoPin->hasInterface()) {
            videoPin.reset();
            push("EncodingJob.configureVideoPin", "no video pin");
            return false;
        }
    }
    if (!videoPin->enable()) {
        push("EncodingJob.configureVideoPin", "Enable");
        return false;
    }
    return videoPin->initialise(video);
}

bool EncodingJob::setupDestination(const std::string& fileName) {
    if (!job) return false;
    const char* where = "EncodingJob.setupDestination";
    OutputProfile profile(sdk);
    if (!profile.get()) return false;
    if (!sdk.check(where, "AddOutputProfile", job->AddOutputProfile(profile.get()))) return false;
    PropertyBag bag(sdk);
    if (!bag.get()) return false;
    static const char* const kNames[] = {"pluginType", "pluginName", "filename"};
    const std::string values[] = {"fileDestination", "rn-file-realmedia", fileName};
    for (int i = 0; i < 3; ++i)
        if (!bag.setString(kNames[i], values[i]) || values[i].empty()) {
            sdk.check(where, kNames[i], sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
            return false;
        }
    Destination destination(sdk, bag);
    if (!destination.get()) {
        push(where, "Destination creation failed");
        return false;
    }
    // The destination is attached to the output profile, not to the job itself.
    return sdk.check(where, "AddDestination", profile.get()->AddDestination(destination.get()));
}

// Fills in output profile 0 of the job, so setupDestination must have added one. The three choices
// are indices into the RealFormat tables; one outside its table ends the step with a message
// giving the number.
bool EncodingJob::setupMediaProfile(int videoQuality, int audioType, int audience, double displayAspect) {
    if (!job) return false;
    const char* where = "EncodingJob.setupMediaProfile";
    IRTAOutputProfile* raw = nullptr;
    if (!sdk.check(where, "Failed to get OutputProfile", job->GetOutputProfile(0, &raw)) || !raw) return false;
    OutputProfile output(sdk, raw);
    MediaProfile media(sdk, output);
    if (!media.get()) {
        sdk.check(where, "Failed to construct mediaProfile", sdk.getStatus() < 0 ? sdk.getStatus() : qkz_rm::kFail);
        return false;
    }
    if (!sdk.check(where, "Failed to get OutputProfile", output.get()->SetMediaProfile(media.get()))) return false;

    std::string videoName, audioName, name;
    if (!RealFormat::videoQualityName(videoQuality, videoName)) {
        push(where, "Unsupported video type: " + std::to_string(videoQuality));
        return false;
    }
    if (!media.setString("videoMode", videoName.c_str())) return sdk.check(where, std::string("videoMode"), sdk.getStatus());
    if (!RealFormat::audioTypeName(audioType, audioName)) {
        push(where, "Unsupported audio type: " + std::to_string(audioType));
        return false;
    }
    if (!media.setString("audioMode", audioName.c_str())) return sdk.check(where, std::string("audioMode"), sdk.getStatus());
    int width = 0, height = 0;
    if (!RealFormat::audienceSize(audience, width, height)) {
        push(where, "Unable to determine output dimensions for target " + std::to_string(audience));
        return false;
    }
    // Adjusts both sizes in place, so it has to run before they are written to the media profile.
    qkz_stream::fitDisplayAspect(displayAspect, width, height);
    if (!media.setUint("outputWidth", uint32_t(width)))
        return sdk.check(where, "Unable to set output width to " + std::to_string(width), sdk.getStatus());
    if (!media.setUint("outputHeight", uint32_t(height)))
        return sdk.check(where, "Unable to set output height to " + std::to_string(height), sdk.getStatus());

    if (!RealFormat::audienceName(audience, name)) {
        push(where, "Invalid target: " + std::to_string(audience));
        return false;
    }
    // The audience is found by comparing names: index 1 stands for "56k Dial-up", and candidates
    // are built one after another until one bears exactly that name, case included.
    AudienceEnumerator enumerator(sdk);
    std::unique_ptr<Audience> found;
    const uint32_t n = enumerator.count();
    for (uint32_t i = 0; i < n && !found; ++i) {
        auto candidate = std::make_unique<Audience>(sdk, enumerator.get(), i);
        if (candidate->name() == name) found = std::move(candidate);
    }
    if (!found) {
        push(where, "Unable to get audience(" + name + ") for target");
        return false;
    }
    if (!found->get()) {
        push(where, "bad Audience created");
        return false;
    }
    return sdk.check(where, "AddAudience failed", output.get()->AddAudience(found->get()));
}

bool EncodingJob::setMetadata(const std::string& author, const std::string& title, const std::string& copyright,
                              bool allowRecording) {
    if (!job) return false;
    IRTAPropertyBag* raw = nullptr;
    if (!sdk.check("EncodingJob.setMetadata", "GetMetaData", job->GetMetaData(&raw)) || !raw) return false;
    PropertyBag bag(sdk, raw);
    // The chain stops at the first property that fails; the ones set before it stay set.
    return bag.setString("Author", author) && bag.setString("Title", title) && bag.setString("Copyright", copyright) &&
           bag.setBool("Allow Recording", allowRecording);
}

// With a limit of 60 the flag is tested up to 61 times with 60 sleeps of one second between; with
// 0 it is tested once without sleeping. A flag raised during a sleep is noticed when that sleep
// ends.
bool EncodingJob::waitFor(const std::atomic<bool>& flag, const char* where, const char* message) {
    // The flag is tested before each sleep: an event that has come costs no wait.
    for (int waited = 0;; ++waited) {
        if (flag.load()) return true;
        if (waited >= eventWaitLimit()) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    qkzErrors().push(std::string(where) + ": " + message);
    return false;
}

// Needs a successful setupInput, since both pins must exist. From StartEncoding on, a failure path
// has to call StopEncoding before it returns, or the job would be left running.
bool EncodingJob::encode(const QKZ_PCMBiteSrcHndle& sound, const QKZ_YbrImgSrcHndle& pictures, bool trackCounts,
                         ProgressCallback callback, void* argument, QKZ_SourceWatch* sources) {
    if (!job || !sink || !audioPin || !videoPin) return false;
    if (!sdk.check("EncodingJob.startEncoding", "StartEncoding", job->StartEncoding(0))) return false;
    const std::string waitText = "no started event after " + std::to_string(eventWaitLimit()) + " seconds";
    if (!waitFor(sink->started, "EncodingJob.startEncoding", waitText.c_str())) {
        job->StopEncoding();
        return false;
    }
    auto audio = std::make_unique<AudioProcessor>(sdk, sound, audioPin.get(), 5);
    auto video = std::make_unique<VideoProcessor>(sdk, sound, videoPin.get(), pictures, 5);
    if (!audio->isValid()) {
        qkzErrors().push("AudioProcessor failed to initialise");
        job->StopEncoding();
        return false;
    }
    if (!video->isValid()) {
        qkzErrors().push("VideoProcessor failed to initialise");
        job->StopEncoding();
        return false;
    }
    // The answer to this first call is ignored; a request to stop counts only inside the sample
    // loop.
    if (callback) callback(argument, 0);
    audio->sources = video->sources = sources;
    const bool completed = processSamples(*audio, *video, trackCounts, callback, argument);
    asked = int(video->total);
    // Frames dropped for the audio clock are included in count: 300 counted with 4 dropped gives
    // 296 written.
    written = int(video->count - video->numDroppedFrames);
    bool result = true;
    // An ended stream leads to the stopped event, so this branch waits for it and calls
    // StopEncoding only if it does not come. A stop asked by the callback calls StopEncoding at
    // once and does not wait.
    if (completed) {
        if (sources && sources->met()) {
            audio->endAtShrunkSource();
            video->endAtShrunkSource();
        } else {
            audio->finish();
            video->finish();
        }
        const std::string stopText = "no stopped event after " + std::to_string(eventWaitLimit()) + " seconds";
        if (!waitFor(sink->stopped, "EncodingJob.stopEncoding", stopText.c_str())) {
            job->StopEncoding();
            result = false;
        }
    } else {
        sdk.check("EncodingJob.stopEncoding", "StopEncoding", job->StopEncoding());
    }
    char text[160];
    // Problems with single samples do not interrupt the encoding: they are totalled here and turn
    // the answer to false after the streams have been ended.
    if (audio->problems > 0) {
        qkzWarnings().push("Total number of audio problems = " + std::to_string(audio->problems));
        result = false;
    }
    if (video->problems > 0) {
        qkzWarnings().push("Total number problem video frames = " + std::to_string(video->problems));
        result = false;
    }
    if (audio->audioClock && video->numDroppedFrames > 0) {
        // Dropping frames is what the audio clock promises: a warning, not a failure.
        std::snprintf(text, sizeof text, "Source had audio gaps; %lld video frames dropped to deliver continuous audio.",
                      static_cast<long long>(video->numDroppedFrames));
        qkzWarnings().push(text);
    }
    if (!completed) {
        qkzErrors().push("Encoding stopped by user request");
        result = false;
    }
    return result;
}

// Merges the two streams by start time, audio first on a tie. With audio samples at 0, 100 and 200
// and video at 0, 40, 80, 120 and so on, the sequence begins AVVVAVVV. Unless a source shrinks,
// each pass delivers at least one sample: if audio is later than video, the video run is free to
// go.
bool EncodingJob::processSamples(AudioProcessor& a, VideoProcessor& v, bool trackCounts, ProgressCallback callback,
                                 void* argument) {
    // The variables count by being set, whatever their value. With the first one set, a pass
    // delivers at most one sample of each kind instead of a run.
    const bool runs = std::getenv("QKZ_REALSDK_NOT_USEWHILE") == nullptr;
    const bool trackSequence = std::getenv("QKZ_REALSDK_TRACKSEQUENCE") != nullptr;
    const bool counts = trackCounts || std::getenv("QKZ_REALSDK_TRACKCOUNTS") != nullptr;
    avSequence.clear();
    if (counts) std::cerr << "---------- EncodingJob::processSamples ------------" << std::endl;
    bool completed = true;
    // A watched source found shrunk, before a sample or by its failed read, ends the loop.
    bool shrunk = false;
    // Both helpers store their answer in shrunk as well as returning it, which is how a break from
    // an inner loop also ends the outer one. The first asks before a sample is read, the second
    // after.
    auto shrinks = [&shrunk](Processor& p) { return shrunk = p.sources && p.sources->stopsHere(); };
    auto readShrank = [&shrunk](Processor& p) { return shrunk = p.sources && p.sources->met(); };
    while (completed && !shrunk && (a.hasMore() || v.hasMore())) {
        // Audio run: goes on while its time is not later than the video's.
        int n = 0;
        while (a.hasMore()) {
            // Once the video has ended, the times no longer matter and the audio runs to its end.
            if (a.startTime > v.startTime && v.hasMore()) break;
            if (shrinks(a)) break;
            if (counts && n == 0) std::cerr << "A: audio=" << a.startTime << "<=" << "video=" << v.startTime << std::endl;
            a.deliver();
            // The sample whose read met the shrunk source gets no letter and no advance().
            if (readShrank(a)) break;
            avSequence += 'A';
            a.advance();
            ++n;
            if (!runs) break;
        }
        if (counts) {
            std::cerr << "Exited audio loop: ";
            if (!a.hasMore()) std::cerr << "no more audio samples needed";
            else if (a.startTime > v.startTime) {
                std::cerr << "audio.ms > video.ms";
                if (!v.hasMore()) std::cerr << " : no more video samples required";
            }
            std::cerr << "\n :: " << n << " audio samples" << std::endl;
        }
        // Video run.
        n = 0;
        // The test of shrunk keeps the video from going on after the audio run has found a shrunk
        // source.
        while (v.hasMore() && !shrunk) {
            if (v.startTime > a.startTime && a.hasMore()) break;
            if (shrinks(v)) break;
            if (counts && n == 0) std::cerr << "V: video=" << v.startTime << "<=" << "audio=" << a.startTime << std::endl;
            v.deliver();
            if (readShrank(v)) break;
            avSequence += 'V';
            // Done before advance(), while the video still stands at the picture just delivered.
            if (a.audioClock) v.syncToAudio(a, a.biteSeconds());
            v.advance();
            ++n;
            // Asked at every tenth count. A non-zero answer clears completed, which ends the outer
            // loop and makes encode() take its stop branch.
            if (callback && v.count % 10 == 0 && callback(argument, int32_t(v.count)) != 0) {
                completed = false;
                break;
            }
            if (!runs) break;
        }
        if (counts) {
            std::cerr << "Exited video loop: ";
            if (!v.hasMore()) std::cerr << "no more video samples needed";
            else if (v.startTime > a.startTime) {
                std::cerr << "video.ms > audio.ms";
                if (!a.hasMore()) std::cerr << " : no more audio samples required";
            }
            std::cerr << "\n :: " << n << " video samples" << std::endl;
        }
    }
    // A shrunk source leaves completed true, so encode() still finishes the file.
    if (trackSequence) std::cerr << "EncodingJob AV sequence: " << avSequence << std::endl;
    return completed;
}
