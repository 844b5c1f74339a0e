// Speed of the index navigator against its peers, timed in the same run on page-cached files of
// 1 GiB (an elementary stream: vb_es.m2v repeated; a program stream: vb_long.mpg repeated with
// the end codes dropped):
// - building the index against QKZ_VidRdBS::countPictures over the same file (target: at least
//   90% of its rate), and on the program stream against `ffprobe -v error -select_streams v:0
//   -count_packets` (target: no slower);
// - loading the saved index of the program stream (navigator opening included) against building
//   it (target: at most 1%);
// - random getGOPLocation and getGOPFrameAtOffset against std::upper_bound over a plain vector
//   of the same record keys (target: at most twice its time; each lookup also reads the file's
//   size once);
// - random getPictureLocation against seeking another video bit stream to the picture's GOP with
//   seek2 and scanning its start codes to the picture (target: at most 1.5 times its time).
// The navigator without index file, on two 1 GiB files with time stamps that run on (made by
// `ffmpeg -stream_loop N -c copy`: vb_long.mpg as a program stream, hot_vbr.m2v with new time
// stamps as a transport stream):
// - opening in mode 0 without an index (under a new name each time, so nothing cached answers)
//   against `ffprobe -v error -show_entries format=duration` (target: at most twice its time);
// - 1,000 random getPictureLocation against the index navigator loaded from its index on the
//   same file (target: at least half its speed); the counters give GOPs, file reads and bytes
//   read per lookup (bytes for the index navigator too);
// - opening plus 100 random lookups against building the index (target: at most 2%).
// Compare the real-time columns of each pair.
#include "decode/mpeg/navigate/HotNavigator.h"
#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "kernel/ErrorStack.h"
#include "kernel/FileUtil.h"
#include "kernel/Filler.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;
using qkz_bench::run;
using qkz_bench::repeatTo;
using qkz_bench::slurp;

constexpr int64_t kTotal = int64_t(1) << 30;
constexpr int kLookups = 4096;

struct Files {
    std::string dir = fixtures() + "/navigator_bench";
    std::string es = dir + "/es.m2v";
    std::string ps = dir + "/ps.mpg";
    std::string indexes = dir + "/idx";

    Files() {
        ::mkdir(dir.c_str(), 0755);
        ::mkdir(indexes.c_str(), 0755);
        repeatTo(es, slurp(fixtures() + "/vb_es.m2v"), kTotal);
        std::vector<char> unit = slurp(fixtures() + "/vb_long.mpg");
        if (unit.size() >= 4 && unit[unit.size() - 4] == 0 && unit[unit.size() - 3] == 0 &&
            unit[unit.size() - 2] == 1 && static_cast<unsigned char>(unit.back()) == 0xB9)
            unit.resize(unit.size() - 4);
        repeatTo(ps, unit, kTotal);
    }
    ~Files() {
        for (const std::string& f : {es, ps}) std::remove(f.c_str());
        for (const char* name : {"/es.idx", "/ps.idx"}) std::remove((indexes + name).c_str());
        ::rmdir(indexes.c_str());
        ::rmdir(dir.c_str());
    }
};

Files& files() {
    static Files f;
    return f;
}

void countPictures(benchmark::State& state, const std::string& in) {
    run({"cat", in});
    int n = 0;
    for (auto _ : state) {
        QKZ_VidRdBS bs(in, QKZ_STREAM_VIDEO);
        n = bs.countPictures();
        benchmark::DoNotOptimize(n);
    }
    state.counters["pictures"] = n;
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void buildIndex(benchmark::State& state, const std::string& in) {
    run({"cat", in});
    QKZ_IndexNavigator::setIndexFolder("NULL");
    int frames = 0;
    const int depth = qkzErrors().size();
    for (auto _ : state) {
        QKZ_VidRdBS bs(in, QKZ_STREAM_VIDEO);
        QKZ_IndexNavigator nav(&bs, nullptr);
        frames = nav.getLastFrame() + 1;
    }
    if (!qkzErrors().sizeAtMost(depth)) state.SkipWithError("records were pushed");
    state.counters["frames"] = frames;
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_CountPicturesES(benchmark::State& state) { countPictures(state, files().es); }
void BM_BuildIndexES(benchmark::State& state) { buildIndex(state, files().es); }
void BM_CountPicturesPS(benchmark::State& state) { countPictures(state, files().ps); }
void BM_BuildIndexPS(benchmark::State& state) { buildIndex(state, files().ps); }

void BM_FfprobeCountPacketsPS(benchmark::State& state) {
    const std::string& in = files().ps;
    run({"cat", in});
    for (auto _ : state)
        if (!run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                  "stream=nb_read_packets", in}))
            state.SkipWithError("ffprobe failed");
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_LoadIndexPS(benchmark::State& state) {
    Files& f = files();
    QKZ_IndexNavigator::setIndexFolder(f.indexes);
    {
        QKZ_VidRdBS bs(f.ps, QKZ_STREAM_VIDEO);
        QKZ_IndexNavigator nav(&bs, nullptr);  // builds and saves it
    }
    int gops = 0;
    for (auto _ : state) {
        QKZ_VidRdBS bs(f.ps, QKZ_STREAM_VIDEO);
        QKZ_IndexNavigator nav(&bs, nullptr);
        gops = nav.gops().count();
        if (nav.getIndexPath().empty()) state.SkipWithError("not loaded");
    }
    state.counters["gops"] = gops;
}

// One navigator on the elementary stream for the lookups, its records' keys and the random
// frames and positions asked for.
struct Lookups {
    std::unique_ptr<QKZ_VidRdBS> bs;
    std::unique_ptr<QKZ_IndexNavigator> nav;
    std::vector<int32_t> lastFrames;
    std::vector<int64_t> positions;
    std::vector<int> frames;
    std::vector<int64_t> bytes;
    Lookups() {
        QKZ_IndexNavigator::setIndexFolder(files().indexes);
        bs = std::make_unique<QKZ_VidRdBS>(files().es, QKZ_STREAM_VIDEO);
        nav = std::make_unique<QKZ_IndexNavigator>(bs.get(), nullptr);
        for (int i = 0; i < nav->gops().count(); ++i) {
            lastFrames.push_back(nav->gops().recordLastFrame(i));
            positions.push_back(nav->gops().recordPosition(i));
        }
        std::mt19937 rng(7);
        for (int i = 0; i < kLookups; ++i) {
            frames.push_back(int(rng() % uint32_t(nav->getLastFrame() + 1)));
            bytes.push_back(int64_t(rng() % uint64_t(kTotal)));
        }
    }
};

Lookups& lookups() {
    static Lookups l;
    return l;
}

void BM_GetGOPLocation(benchmark::State& state) {
    Lookups& l = lookups();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.nav->getGOPLocation(l.frames[i]));
        i = (i + 1) % l.frames.size();
    }
}

void BM_UpperBoundFrames(benchmark::State& state) {
    Lookups& l = lookups();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::upper_bound(l.lastFrames.begin(), l.lastFrames.end(), l.frames[i] - 1));
        i = (i + 1) % l.frames.size();
    }
}

void BM_GetGOPFrameAtOffset(benchmark::State& state) {
    Lookups& l = lookups();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.nav->getGOPFrameAtOffset(l.bytes[i]));
        i = (i + 1) % l.bytes.size();
    }
}

void BM_UpperBoundPositions(benchmark::State& state) {
    Lookups& l = lookups();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::upper_bound(l.positions.begin(), l.positions.end(), l.bytes[i]));
        i = (i + 1) % l.bytes.size();
    }
}

// The bisections alone, without the size check that every lookup makes first.
void BM_FindByFrame(benchmark::State& state) {
    Lookups& l = lookups();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.nav->gops().findByFrame(l.frames[i]));
        i = (i + 1) % l.frames.size();
    }
}

void BM_FindByPosition(benchmark::State& state) {
    Lookups& l = lookups();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.nav->gops().findByPosition(l.bytes[i]));
        i = (i + 1) % l.bytes.size();
    }
}

// The size check alone.
void BM_RefreshFileSize(benchmark::State& state) {
    Lookups& l = lookups();
    QKZ_FileSizeRecord& rec = qkz::getFileSizeRecord(files().es);
    auto* filler = dynamic_cast<QKZ_FileFiller*>(l.bs->getFiller());
    const int fd = filler ? filler->descriptor() : -1;
    for (auto _ : state) benchmark::DoNotOptimize(refreshFileSize(rec, files().es, fd));
}

void BM_GetPictureLocation(benchmark::State& state) {
    Lookups& l = lookups();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.nav->getPictureLocation(l.frames[i]));
        i = (i + 1) % l.frames.size();
    }
}

void BM_SeekAndScan(benchmark::State& state) {
    Lookups& l = lookups();
    QKZ_VidRdBS other(files().es, QKZ_STREAM_VIDEO);
    std::vector<std::pair<QKZ_Offset, int>> where;
    for (int f : l.frames) {
        const QKZ_GOP* g = l.nav->getGOPPtr(f);
        where.push_back({g->offset, f - g->number});
    }
    size_t i = 0;
    for (auto _ : state) {
        const auto& [gop, wanted] = where[i];
        other.seek2(gop);
        other.getByte();
        QKZ_Offset found;
        for (int code; (code = other.nextStartCode()) >= 0;) {
            if (code != 0) continue;
            const QKZ_Offset at = other.getOffset();
            if (static_cast<int>(other.getTemporalReference()) == wanted) {
                found = at;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
        i = (i + 1) % where.size();
    }
}

// ---- the navigator without index file ----

// VANTRO_NAV_LOOPS names a folder that keeps the two 1 GiB loops between runs (made when absent,
// never removed), so that interleaved runs of two builds measure the same files.
const char* keptLoops() { return std::getenv("VANTRO_NAV_LOOPS"); }

struct HotFiles {
    std::string dir = keptLoops() ? std::string(keptLoops()) : fixtures() + "/navigator_bench";
    std::string ps = dir + "/loop.mpg";
    std::string ts = dir + "/loop.ts";
    std::string indexes = dir + "/hotidx";
    HotFiles() {
        ::mkdir(dir.c_str(), 0755);
        ::mkdir(indexes.c_str(), 0755);
        make(fixtures() + "/vb_long.mpg", ps, "vob", false);
        // Looped as a transport stream the joins keep their own time stamps, which skip a frame
        // period at every join: looped as an elementary stream with new time stamps it is regular.
        make(fixtures() + "/hot_vbr.m2v", ts, "mpegts", true);
    }
    static void make(const std::string& in, const std::string& out, const char* format, bool newStamps) {
        struct stat st {};
        if (keptLoops() && ::stat(out.c_str(), &st) == 0 && st.st_size > 0) return;
        if (::stat(in.c_str(), &st) != 0 || st.st_size <= 0) {
            std::fprintf(stderr, "missing %s (run scripts/bench.sh)\n", in.c_str());
            std::exit(1);
        }
        const int64_t loops = kTotal / st.st_size;
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
        if (newStamps) args.insert(args.end(), {"-fflags", "+genpts", "-r", "25"});
        args.insert(args.end(), {"-stream_loop", std::to_string(loops), "-i", in, "-c", "copy", "-f", format, out});
        if (!run(args)) {
            std::fprintf(stderr, "ffmpeg failed on %s\n", in.c_str());
            std::exit(1);
        }
    }
    ~HotFiles() {
        if (keptLoops()) return;
        for (const std::string& f : {ps, ts}) std::remove(f.c_str());
        for (const char* name : {"/loop.idx"}) std::remove((indexes + name).c_str());
        ::rmdir(indexes.c_str());
        ::rmdir(dir.c_str());
    }
};

HotFiles& hotFiles() {
    static HotFiles f;
    return f;
}

const std::string& hotFile(int which) { return which == 0 ? hotFiles().ps : hotFiles().ts; }

// A new name for the file (a hard link), so that no cached facts answer for it.
std::string freshName(const std::string& path) {
    static int serial = 0;
    const std::string name = path + "." + std::to_string(++serial) + (path.back() == 's' ? ".ts" : ".mpg");
    if (::link(path.c_str(), name.c_str()) != 0) return path;
    return name;
}

void BM_HotOpen(benchmark::State& state) {
    const std::string& in = hotFile(int(state.range(0)));
    run({"cat", in});
    QKZ_IndexNavigator::setIndexFolder("NULL");
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = freshName(in);
        state.ResumeTiming();
        {
            QKZ_VidRdBS bs(name, QKZ_STREAM_VIDEO);
            QKZ_NavigatorHndle h = QKZ_Navigator::getVidNavigatorHndle(&bs, 0);
            if (h.getKind() != QKZ_NAV_HOT) state.SkipWithError("not navigated by time stamps");
        }
        state.PauseTiming();
        if (name != in) std::remove(name.c_str());
        state.ResumeTiming();
    }
}

void BM_FfprobeDuration(benchmark::State& state) {
    const std::string& in = hotFile(int(state.range(0)));
    run({"cat", in});
    for (auto _ : state)
        if (!run({"ffprobe", "-v", "error", "-show_entries", "format=duration", in}))
            state.SkipWithError("ffprobe failed");
}

std::vector<int> randomFrames(int last, int count) {
    std::mt19937 rng(11);
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(int(rng() % uint32_t(last + 1)));
    return out;
}

// Each run of the 1,000 lookups has a navigator of its own (opened outside the timing), so
// that no run starts from the GOPs an earlier one read.
void BM_HotPictureLocation(benchmark::State& state) {
    const std::string& in = hotFile(int(state.range(0)));
    run({"cat", in});
    QKZ_IndexNavigator::setIndexFolder("NULL");
    int64_t lookups = 0, missed = 0, gopReads = 0;
    uint64_t reads = 0, bytes = 0;
    bool recorded = false;
    for (auto _ : state) {
        state.PauseTiming();
        auto bs = std::make_unique<QKZ_VidRdBS>(in, QKZ_STREAM_VIDEO);
        QKZ_NavigatorHndle h = QKZ_Navigator::getVidNavigatorHndle(bs.get(), 2);
        auto* nav = dynamic_cast<QKZ_HotNavigator*>(h.getNavigator());
        if (!nav) {
            state.SkipWithError("no navigator");
            return;
        }
        const std::vector<int> frames = randomFrames(nav->getLastFrame(), 1000);
        const int gops = nav->getGOPReads();
        const uint64_t before = QKZ_FileFiller::readCount();
        const uint64_t bytesBefore = QKZ_FileFiller::bytesRead();
        const int depth = qkzErrors().size();
        state.ResumeTiming();
        for (int f : frames) missed += nav->getPictureLocation(f).isNull();
        state.PauseTiming();
        lookups += int64_t(frames.size());
        gopReads += nav->getGOPReads() - gops;
        reads += QKZ_FileFiller::readCount() - before;
        bytes += QKZ_FileFiller::bytesRead() - bytesBefore;
        if (!qkzErrors().sizeAtMost(depth) && !recorded) {
            const QKZ_ErrorRecord r = qkzErrors().threadStack().at(size_t(depth));
            std::fprintf(stderr, "%s | %s\n", r.message.c_str(), r.detail.c_str());
            state.SkipWithError("records were pushed");
            recorded = true;
        }
        qkzErrors().truncate(depth);
        h = QKZ_NavigatorHndle();
        bs.reset();
        state.ResumeTiming();
    }
    state.counters["missed"] = double(missed);
    state.counters["gops_per_lookup"] = double(gopReads) / double(lookups);
    state.counters["reads_per_lookup"] = double(reads) / double(lookups);
    state.counters["bytes_per_lookup"] = double(bytes) / double(lookups);
}

void BM_IndexPictureLocation(benchmark::State& state) {
    const std::string& in = hotFile(int(state.range(0)));
    run({"cat", in});
    QKZ_IndexNavigator::setIndexFolder(hotFiles().indexes);
    { QKZ_VidRdBS bs(in, QKZ_STREAM_VIDEO); QKZ_IndexNavigator build(&bs, nullptr); }
    QKZ_VidRdBS bs(in, QKZ_STREAM_VIDEO);
    QKZ_IndexNavigator nav(&bs, nullptr);
    const std::vector<int> frames = randomFrames(nav.getLastFrame(), 1000);
    const uint64_t bytesBefore = QKZ_FileFiller::bytesRead();
    int64_t lookups = 0;
    for (auto _ : state) {
        for (int f : frames) benchmark::DoNotOptimize(nav.getPictureLocation(f));
        lookups += int64_t(frames.size());
    }
    state.counters["bytes_per_lookup"] = double(QKZ_FileFiller::bytesRead() - bytesBefore) / double(lookups);
    QKZ_IndexNavigator::setIndexFolder("NULL");
}

void BM_HotOpenAnd100Lookups(benchmark::State& state) {
    const std::string& in = hotFile(int(state.range(0)));
    run({"cat", in});
    QKZ_IndexNavigator::setIndexFolder("NULL");
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = freshName(in);
        state.ResumeTiming();
        {
            QKZ_VidRdBS bs(name, QKZ_STREAM_VIDEO);
            QKZ_NavigatorHndle h = QKZ_Navigator::getVidNavigatorHndle(&bs, 2);
            if (QKZ_Navigator* nav = h.getNavigator())
                for (int f : randomFrames(nav->getLastFrame(), 100)) benchmark::DoNotOptimize(nav->getPictureLocation(f));
        }
        state.PauseTiming();
        if (name != in) std::remove(name.c_str());
        state.ResumeTiming();
    }
}

void BM_HotBuildIndex(benchmark::State& state) { buildIndex(state, hotFile(int(state.range(0)))); }

}  // namespace

BENCHMARK(BM_CountPicturesES)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildIndexES)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CountPicturesPS)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildIndexPS)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfprobeCountPacketsPS)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadIndexPS)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GetGOPLocation)->UseRealTime();
BENCHMARK(BM_UpperBoundFrames)->UseRealTime();
BENCHMARK(BM_GetGOPFrameAtOffset)->UseRealTime();
BENCHMARK(BM_UpperBoundPositions)->UseRealTime();
BENCHMARK(BM_FindByFrame)->UseRealTime();
BENCHMARK(BM_FindByPosition)->UseRealTime();
BENCHMARK(BM_RefreshFileSize)->UseRealTime();
BENCHMARK(BM_GetPictureLocation)->UseRealTime();
BENCHMARK(BM_SeekAndScan)->UseRealTime();
// Argument 0: the program stream, 1: the transport stream.
BENCHMARK(BM_HotOpen)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FfprobeDuration)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HotPictureLocation)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IndexPictureLocation)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HotOpenAnd100Lookups)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HotBuildIndex)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
