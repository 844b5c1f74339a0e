// Steady-state allocation of the audio segment sources: after the warm-up, fills allocate
// nothing on any path (copy from an elementary or a program stream, re-code, fade, silence
// after the input and from a template, AC-3), but in two fills of a run that moves on far
// enough: the one where, 2 MiB on from where it began, the file reader takes its large window
// (the window and the file's shared spares are made then), and a later one where the reader
// first takes a block of the file's shared reads into that window and a spare of the new size
// is made for the block it gives back. A short span has neither. Counted through the
// sanitizer's allocation hooks; trees without AddressSanitizer run the paths without counting.
#include "edit/audio/audio_run.h"
#include "kernel/Filler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#define VANTRO_AUDIO_ALLOC_HOOKS 1
#endif

using namespace vantro::test;
using namespace vantro::test::audio;

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gCount{0};
// Only the allocations of the thread that fills count: the file reader's thread reading ahead
// starts while a source warms up and makes its own start-up allocations whenever the system
// runs it, which may fall inside the counted fills.
thread_local bool tFilling = false;

#ifdef VANTRO_AUDIO_ALLOC_HOOKS
void onMalloc(const volatile void*, size_t) {
    if (tFilling && gCounting.load(std::memory_order_relaxed)) gCount.fetch_add(1, std::memory_order_relaxed);
}
void onFree(const volatile void*) {}
bool installHooks() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    return installed;
}
#endif

}  // namespace

TEST(AudioSegmentAlloc, FillsAllocateNothingAfterTheWarmUp) {
#ifdef VANTRO_AUDIO_ALLOC_HOOKS
    ASSERT_TRUE(installHooks());
#endif
    tFilling = true;
    qkzErrors().truncate(0);
    const std::string ntsc = fixturePath("as_ntsc.mpg");
    const TimeCode ntscStart = firstGOPTimeCode(ntsc);
    TimeCode ntscEnd;
    ntscEnd.fromFrames(ntscStart.toFrames(29.97f) + 19000, 29.97f, ntscStart.isDropFrame());
    struct Path {
        const char* name;
        std::function<QKZ_AudSegSrcHndle()> make;
        int fills;
    };
    const std::vector<Path> paths = {
        {"copy, program stream", [&] { return createAudioSegSrc(ntsc, 0, ntscStart, ntscEnd, nullptr, 0); }, 10000},
        {"copy, elementary", [&] { return createAudioSegSrc(fixturePath("a48.mp2"), 0, TimeCode(), tc(0, 1, 0, 0), nullptr, 0); }, 10000},
        {"re-code", [&] { return createAudioSegSrc(ntsc, 0, ntscStart, ntscEnd, nullptr, 64000); }, 2000},
        {"fade", [&] { return createAudioSegSrc(ntsc, 6, ntscStart, ntscEnd, nullptr, 0); }, 2000},
        {"padding",
         [&] {
             QKZ_AudSegSrcHndle h = createAudioSegSrc(fixturePath("a48.mp2"), 0, TimeCode(), tc(0, 10, 0, 0), nullptr, 0);
             static_cast<QKZ_MpaSegmentSrc*>(h.get())->setPadWithSilence(true);
             return h;
         },
         10000},
        {"silent source",
         [&] {
             QKZ_AudSegSrcHndle h = QKZ_BlankMpaSegSrc::getHndle(fixturePath("tl_crc.mp2"), TimeCode(), tc(1, 0, 0, 0), nullptr, 0);
             return h;
         },
         10000},
        {"MP3, elementary", [&] { return createAudioSegSrc(fixturePath("m3_c128.mp3"), 0, TimeCode(), tc(0, 1, 0, 0), nullptr, 0); }, 10000},
        {"MP3, program stream, pasted",
         [&] {
             const std::string ps = fixturePath("m3_ps.mpg");
             const TimeCode start = firstGOPTimeCode(ps);
             TimeCode in, out;
             in.fromFrames(start.toFrames(25.0f) + 10, 25.0f, false);
             out.fromFrames(start.toFrames(25.0f) + 480, 25.0f, false);
             auto* s = new QKZ_MP3SegmentSrc(ps, in, out, -1.0f);
             return QKZ_AudSegSrcHndle(QKZ_MP3SegSrcHndle(s));
         },
         10000},
        {"AC-3", [&] { return createAC3SegSrc(fixturePath("as_rates.ac3"), TimeCode(), tc(0, 1, 0, 0)); }, 10000},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        QKZ_AudSegSrcHndle h = p.make();
        ASSERT_TRUE(h.isValid());
        if (std::string(p.name) == "copy, program stream" || std::string(p.name) == "re-code" ||
            std::string(p.name) == "fade")
            h->startTimeCode = ntscStart;
        ASSERT_TRUE(h->warmUp());
        int32_t capacity = h->unitCapacity;
        // Where the sound's file reader stands after each fill (-1 without one).
        auto* source = dynamic_cast<QKZ_AudioSegmentSrc*>(static_cast<const QKZ_SegSrcHndle&>(h).get());
        auto* file = source && source->audioBS ? dynamic_cast<QKZ_FileFiller*>(source->audioBS->getFiller()) : nullptr;
        const int64_t start = file ? file->tell() : -1;
        std::vector<int64_t> allocatingAt;  // the reader's place after each fill that allocated
        allocatingAt.reserve(64);            // not an allocation of the fills
        gCount = 0;
        gCounting = true;
        int fills = 0;
        while (fills < p.fills && h->fill()) {
            h->requestUnit();
            ++fills;
            const long made = gCount.exchange(0);
            if (h->unitCapacity != capacity) {
                // The buffer grew for a larger frame: its allocation is allowed.
                capacity = h->unitCapacity;
                continue;
            }
            if (made > 0) allocatingAt.push_back(file ? file->tell() : -1);
        }
        gCounting = false;
        EXPECT_GT(fills, 50);
        std::string places;
        for (int64_t at : allocatingAt) places += " " + std::to_string(at - start);
        ASSERT_LE(allocatingAt.size(), 2u) << fills << " fills; allocating ones ended past the run's start by" << places;
        if (allocatingAt.empty()) continue;
        // The large window: taken by the fill that begins 2 MiB on from where the run began. The
        // reader's place after the warm-up (start) lies up to one large read (256 KiB) past that
        // beginning (a multiplex's frame search reads on to confirm each header), and the fill
        // reads on at most a small window (64 KiB).
        constexpr int64_t kMovedOn = 2 << 20, kSmallWindow = 64 << 10, kLargeWindow = 256 << 10;
        ASSERT_GE(start, 0);
        EXPECT_GE(allocatingAt[0] - start, kMovedOn - kLargeWindow);
        EXPECT_LE(allocatingAt[0] - start, kMovedOn + kSmallWindow);
        // The spare: when the reader comes to the shared blocks, within two large windows.
        if (allocatingAt.size() == 2) {
            EXPECT_GT(allocatingAt[1], allocatingAt[0]);
            EXPECT_LE(allocatingAt[1] - allocatingAt[0], 2 * kLargeWindow);
        }
    }
    EXPECT_EQ(qkzErrors().size(), 0);
}
