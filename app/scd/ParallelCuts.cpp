#include "app/scd/ParallelCuts.h"

#include "app/scd/CutSplitter.h"
#include "app/scd/MpegAnalyzer.h"
#include "app/scd/Probe.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

// What one chunk confirmed: the cuts of its own frames, in the order they were found.
struct ChunkResult {
    std::vector<QKZ_Transition> cuts;
};

// One thread's own reading of the source; opened on the calling thread, used by one worker.
struct WorkerSource {
    std::unique_ptr<QKZ_VidRdBS> bitStream;
    QKZ_NavigatorHndle navigator;
    std::unique_ptr<QKZ_VidBSDecoder> decoder;
};

// Opens the source as the analyzer does; null (records dropped) when any step complains.
std::unique_ptr<WorkerSource> openSource(const std::string& source) {
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    auto s = std::make_unique<WorkerSource>();
    s->bitStream = std::make_unique<QKZ_VidRdBS>(source, -0xE0);
    if (!errors.failed()) s->navigator = QKZ_Navigator::getVidNavigatorHndle(s->bitStream.get(), 0);
    if (!errors.failed() && s->navigator.isValid()) {
        qkz_scd::readAtRandom(*s->bitStream);
        s->decoder = std::make_unique<QKZ_VidBSDecoder>(s->bitStream.get(), s->navigator, qkz_scd::kWorkerPictures);
        s->decoder->setDcRecordsOnly(true);
    }
    if (errors.failed() || warnings.failed() || !s->decoder) {
        errors.discard();
        warnings.discard();
        return nullptr;
    }
    return s;
}

class ChunkRunner {
public:
    ChunkRunner(const QKZ_Clip& clip, const QKZ_SplitterParameters& texts, float sensitivity,
                const std::vector<int32_t>& bounds)
        : clip(clip), texts(texts), sensitivity(sensitivity), bounds(bounds), results(bounds.size() - 1) {}

    // Takes chunks until none is left or the run gave up; runs on a thread of its own, whose
    // stacks it leaves empty.
    void work(WorkerSource& source) {
        for (;;) {
            const size_t taken = next.fetch_add(1);
            const size_t chunks = bounds.size() - 1;
            if (taken >= chunks || givenUp.load()) break;
            // The last chunk goes first: a stream cut off in its last picture, the most common
            // damage, gives the run up before the other chunks are done.
            const size_t k = taken == 0 ? chunks - 1 : taken - 1;
            if (!runChunk(source, k)) givenUp.store(true);
        }
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }

    bool gaveUp() const { return givenUp.load(); }
    const std::vector<ChunkResult>& chunks() const { return results; }

private:
    bool runChunk(WorkerSource& source, size_t k) {
        const int32_t own = bounds[k];
        const int32_t end = bounds[k + 1];
        // The first chunk starts where the clip does, as the one-thread loop.
        const int32_t first = k == 0 ? own : std::max(clip.start, own - qkz_scd::kChunkLeadIn);
        std::unique_ptr<QKZ_Splitter> made = QKZ_SplitterFactory::createSplitter("cut", texts);
        auto* cuts = dynamic_cast<QKZ_CutSplitter*>(made.get());
        if (!cuts) return false;
        cuts->setSensitivity(sensitivity);
        std::vector<QKZ_Transition> confirmed;
        cuts->confirmed = &confirmed;
        QKZ_Clip local(first, clip.end);
        QKZ_VidBSDecoder* decoder = source.decoder.get();
        QKZ_Probe probe(decoder);
        cuts->start(&local, decoder, &probe);
        cuts->reset();
        bool enteredThroughReference = k == 0;
        ChunkResult& result = results[k];
        QKZ_ErrorMark errors;
        QKZ_ErrorMark warnings(qkzWarnings());
        bool ok = true;
        for (int32_t frame = first; frame < end && ok; ++frame) {
            if (givenUp.load(std::memory_order_relaxed)) {
                ok = false;
                break;
            }
            const QKZ_Picture* picture = decoder->getCurrent() == frame - 1 && frame > 0
                                             ? decoder->getNextPicture(1, true)
                                             : decoder->getPicture(frame, true);
            // A bad frame or a field picture: the one-thread loop reports it.
            if (!picture || (picture->mpeg2 && picture->pictureStructure() != QKZ_STRUCTURE_FRAME)) {
                ok = false;
                break;
            }
            const int type = picture->picture_coding_type;
            if (type == QKZ_PICTURE_P || type == QKZ_PICTURE_B) {
                picture = decoder->getPicture(frame, false);
                if (!picture) {
                    ok = false;
                    break;
                }
            }
            if (frame == own && !enteredThroughReference) {
                ok = false;
                break;
            }
            const size_t before = confirmed.size();
            cuts->test(*picture, frame);
            if (frame < own) {
                if (type == QKZ_PICTURE_I || type == QKZ_PICTURE_P) enteredThroughReference = true;
                confirmed.erase(confirmed.begin() + static_cast<std::ptrdiff_t>(before), confirmed.end());
            }
        }
        cuts->finish();
        if (errors.failed() || warnings.failed()) ok = false;
        errors.discard();
        warnings.discard();
        if (ok) result.cuts = std::move(confirmed);
        return ok;
    }

    const QKZ_Clip& clip;
    const QKZ_SplitterParameters& texts;
    const float sensitivity;
    const std::vector<int32_t>& bounds;
    std::vector<ChunkResult> results;
    std::atomic<size_t> next{0};
    std::atomic<bool> givenUp{false};
};

}  // namespace

namespace qkz_scd {

int32_t detectionThreads() {
    if (const char* text = std::getenv("QKZ_SCD_THREADS")) {
        const int32_t n = readDecimalInt(text);
        if (n >= 1) return std::min<int32_t>(n, 256);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    int32_t cores = static_cast<int32_t>(std::thread::hardware_concurrency());
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    return std::clamp(cores, 1, kMaximumThreads);
}

bool detectCutsInParallel(QKZ_Clip& clip, const std::string& source, const QKZ_SplitterParameters& texts,
                          float sensitivity, int32_t threads, int32_t minimumChunk) {
    if (source.empty() || threads < 2 || minimumChunk < 1 || clip.start < 0 || clip.end <= clip.start) return false;
    const int64_t span = int64_t(clip.end) - clip.start;
    // A few chunks a thread even out the threads' shares where pictures cost unevenly.
    const int64_t count = std::min<int64_t>(span / minimumChunk, int64_t(threads) * 2);
    if (count < 2) return false;
    std::vector<int32_t> bounds;
    for (int64_t k = 0; k <= count; ++k) bounds.push_back(static_cast<int32_t>(clip.start + span * k / count));

    const int32_t workers = static_cast<int32_t>(std::min<int64_t>(threads, count));
    std::vector<std::unique_ptr<WorkerSource>> sources;
    for (int32_t i = 0; i < workers; ++i) {
        std::unique_ptr<WorkerSource> s = openSource(source);
        if (!s) return false;
        sources.push_back(std::move(s));
    }
    ChunkRunner runner(clip, texts, sensitivity, bounds);
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int32_t i = 0; i < workers; ++i) pool.emplace_back([&runner, &sources, i] { runner.work(*sources[i]); });
    for (std::thread& t : pool) t.join();
    if (runner.gaveUp()) return false;
    for (const ChunkResult& chunk : runner.chunks()) {
        for (const QKZ_Transition& t : chunk.cuts) clip.addTransition(t.start, t.end, t.kind, t.weight);
    }
    return true;
}

}  // namespace qkz_scd
