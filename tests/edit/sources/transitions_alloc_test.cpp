// Steady-state allocation of the transitions and fades: after the first pictures they allocate
// nothing of their own. Each is measured against the plain file-range sources it reads pulled
// over the same pictures (the decoder below allocates a little per GOP; that is its own).
// Counted through the sanitizer's allocation hooks; trees without AddressSanitizer check that
// the output picture stays the same object.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/VidInfo.h"
#include "edit/sources/FadeImgSrc.h"
#include "edit/sources/SSVidTrans.h"
#include "kernel/BitStream.h"
#include "edit/sources/TransYbrImgSrc.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "edit/sources/WipeTransition.h"
#include "support/Fixtures.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#define VANTRO_ALLOC_HOOKS 1
#endif

namespace {

using vantro::test::fixturePath;

std::atomic<bool> gCounting{false};
std::atomic<long> gCount{0};

#ifdef VANTRO_ALLOC_HOOKS
void onMalloc(const volatile void*, size_t) {
    if (gCounting.load(std::memory_order_relaxed)) gCount.fetch_add(1, std::memory_order_relaxed);
}
void onFree(const volatile void*) {}
bool installHooks() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    return installed;
}
#endif

// Allocations while pull(i) runs for pictures 10 .. 39, after pictures 0 .. 9; -1 when a pull
// gives no picture or (for owned outputs) a different picture object.
long countPulls(const std::function<const QKZ_YbrImage*(int)>& pull, bool sameOutput) {
    const QKZ_YbrImage* first = nullptr;
    for (int i = 0; i < 10; ++i) {
        first = pull(i);
        if (!first) return -1;
    }
    gCount = 0;
    gCounting = true;
    bool ok = true;
    for (int i = 10; i < 40 && ok; ++i) {
        const QKZ_YbrImage* p = pull(i);
        ok = p && (!sameOutput || p == first);
    }
    gCounting = false;
    return ok ? gCount.load() : -1;
}

TEST(TransitionsAlloc, MixesAndFadesAllocateNothingAfterWarmUp) {
#ifdef VANTRO_ALLOC_HOOKS
    ASSERT_TRUE(installHooks());
#endif
    const std::string a = fixturePath("pic_mark25.mpg"), b = fixturePath("pic_mark25i.mpg");
    const TimeCode inA("10:00:01:00"), inB("10:00:03:00"), outB("10:00:06:00");
    // The two ranges pulled side by side, as a transition reads them.
    QKZ_UnaryYbrImgSrcHndle ua = createUnaryYbrImgSrc(a, inA, TimeCode("10:00:04:00"), nullptr);
    QKZ_UnaryYbrImgSrcHndle ub = createUnaryYbrImgSrc(b, inB, outB, nullptr);
    const long pair = countPulls([&](int i) { return ua->getImage(i) && ub->getImage(i) ? ub->getImage(i) : nullptr; },
                                 false);
    ASSERT_GE(pair, 0);
    for (int code : {-1, 0, 1}) {
        SCOPED_TRACE(code);
        QKZ_TransYbrImgSrcHndle t = code < 0 ? createDissolveImgSrc(a, inA, b, inB, outB, nullptr)
                                             : createWipeImgSrc(code, a, inA, b, inB, outB, nullptr);
        ASSERT_EQ(t->getNumFrames(), 75);
        EXPECT_LE(countPulls([&](int i) { return t->getImage(i); }, true), pair);
    }
    QKZ_UnaryYbrImgSrcHndle plain = createUnaryYbrImgSrc(a, inA, TimeCode("10:00:04:00"), nullptr);
    const long single = countPulls([&](int i) { return plain->getImage(i); }, false);
    ASSERT_GE(single, 0);
    for (bool fadeIn : {true, false}) {
        SCOPED_TRACE(fadeIn);
        QKZ_UnaryYbrImgSrcHndle f = fadeIn ? QKZ_UnaryYbrImgSrcHndle(createFadeInImgSrc(a, inA, TimeCode("10:00:04:00"), nullptr))
                                           : QKZ_UnaryYbrImgSrcHndle(createFadeOutImgSrc(a, inA, TimeCode("10:00:04:00"), nullptr));
        f.unarySrc()->setOverlay(fixturePath("pic_logo.bmp"), QKZ_OverlayInfo());
        EXPECT_EQ(countPulls([&](int i) { return f->getImage(i); }, true), single);
    }
}

TEST(TransitionsAlloc, SlideShowPicturesAreWrittenWithoutAllocation) {
#ifdef VANTRO_ALLOC_HOOKS
    ASSERT_TRUE(installHooks());
#endif
    QKZ_VidInfo info;
    info.version = 2;
    info.width = 720;
    info.height = 576;
    info.aspectCode = 2;
    info.frameRate = 25.0f;
    info.bitRate = 8000000;
    info.progressive = false;
    QKZ_SSMultiVidTransSrc show(info);
    std::vector<uint8_t> buffer(1 << 20);
    for (int code = 0; code <= 13; ++code) {
        show.selectTransition(code);
        QKZ_SSVidTransSrcHndle h = show.getTransition(code);
        ASSERT_TRUE(h.isValid());
        QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
        {
            // The first picture written in the process builds the writers' code tables.
            int tr = 0, type = 0;
            h->mix(w, 10, 1, tr, type);
            w.rewind();
        }
        gCount = 0;
        gCounting = true;
        int64_t bytes = 0;
        for (int step = 1; step <= 10; ++step) {
            int tr = 0, type = 0;
            bytes += h->mix(w, 10, step, tr, type);
        }
        gCounting = false;
        EXPECT_GT(bytes, 0);
        EXPECT_EQ(gCount.load(), 0) << code;
    }
}

}  // namespace
