// Steady-state allocation of the sound sources: inside a part, bites cost no heap allocation
// (the file-range source and the whole-list source copy into bites they own). Counted through
// the sanitizer's allocation hooks; trees without AddressSanitizer check the bites alone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>

#include "decode/mpeg/audio/PCMBite.h"
#include "edit/edl/EDL.h"
#include "edit/sources/EDLPCMBiteSrc.h"
#include "edit/sources/UnaryPCMBiteSrc.h"
#include "support/Fixtures.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand, so the signature must match the sanitizer runtime's. A result of 0 means that
// the hooks were not installed.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#define VANTRO_SOUND_ALLOC_HOOKS 1
#endif

namespace {

// Atomic because the hooks run for allocations on any thread of the process, not just the one
// under test.
std::atomic<bool> gCounting{false};
std::atomic<long> gCount{0};

#ifdef VANTRO_SOUND_ALLOC_HOOKS
// Must not allocate, as that would call the hook again from within itself.
void onMalloc(const volatile void*, size_t) {
    if (gCounting.load(std::memory_order_relaxed)) gCount.fetch_add(1, std::memory_order_relaxed);
}
void onFree(const volatile void*) {}
bool installHooks() {
    // The static runs the installation once, however often this is called; a second registration
    // could count each allocation twice.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    return installed;
}
#endif

// Counts allocations made by the whole process while f runs. The std::function is built before
// counting starts, so its own storage is not included. The counter is shared, so calls must not be
// nested.
long countWhile(const std::function<void()>& f) {
    gCount = 0;
    gCounting = true;
    f();
    gCounting = false;
    return gCount.load();
}

TEST(SoundSourcesAlloc, NoAllocationPerBiteInsideAPart) {
#ifdef VANTRO_SOUND_ALLOC_HOOKS
    ASSERT_TRUE(installHooks());
#endif
    QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(vantro::test::fixturePath("pic_mark25.mpg"),
                                                       TimeCode("10:00:00:10"), TimeCode("10:00:10:00"), 25.0f, 4800);
    // The first ten bites open the file and let buffers grow to size, and are left out of the
    // count.
    for (int i = 0; i < 10; ++i) ASSERT_NE(h.mpegSrc()->getPCMBite(i), nullptr);
    const long unary = countWhile([&] {
        // The range is 240 frames or 9.6 s, which is 96 bites of 0.1 s, so requests 10 to 89 stay
        // inside it.
        for (int i = 10; i < 90; ++i)
            if (!h.mpegSrc()->getPCMBite(i)) ADD_FAILURE() << i;
    });

    std::istringstream text("# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n" +
                            vantro::test::fixturePath("pic_mark25.mpg") + " VA C 10:00:00:10 10:00:10:00\n" +
                            vantro::test::fixturePath("pic_mark25i.mpg") + " VA C 10:00:00:10 10:00:05:00\n");
    QKZ_EDL list(false, false);
    ASSERT_TRUE(list.load(text));
    QKZ_EDLPCMBiteSrcHndle e = createEDLPCMBiteSrc(0.1);
    e.edlSrc()->addEntries(list);
    // The first entry has the same 96 bites, so the counted requests never cross into the second,
    // where a new part would have to be created.
    for (int i = 0; i < 10; ++i) ASSERT_NE(e.edlSrc()->getPCMBite(i), nullptr);
    const long whole = countWhile([&] {
        for (int i = 10; i < 90; ++i)
            if (!e.edlSrc()->getPCMBite(i)) ADD_FAILURE() << i;
    });
#ifdef VANTRO_SOUND_ALLOC_HOOKS
    // The hooks see allocations: creating a part does allocate.
    EXPECT_GT(countWhile([] {
                  QKZ_UnaryPCMBiteSrcHndle x = createUnaryPCMBiteSrc(vantro::test::fixturePath("pic_mark25.mpg"),
                                                                     TimeCode("10:00:01:00"), TimeCode("10:00:02:00"),
                                                                     25.0f, 4800);
              }),
              0);
    EXPECT_EQ(unary, 0);
    EXPECT_EQ(whole, 0);
#else
    (void)unary;
    (void)whole;
#endif
}

}  // namespace
