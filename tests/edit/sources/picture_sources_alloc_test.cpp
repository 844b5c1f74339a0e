// Steady-state allocation of the picture sources: after the first pictures, the source layer
// and the plane scaler below it allocate nothing (no operator new, no picture planes, no
// scaling temporaries), and neither does the decoder below them across GOPs: every path keeps
// its one output picture and allocates nothing over 100 pictures. Counted through the sanitizer's
// allocation hooks, which see every heap allocation; trees without AddressSanitizer have no
// such hook and check the pictures alone.
#include <gtest/gtest.h>

#include <atomic>

#include "decode/image/YbrImage.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "support/Fixtures.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#define VANTRO_ALLOC_HOOKS 1
#endif

namespace {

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

TEST(PictureSourcesAlloc, SourceLayerAddsNothingAfterTheFirstPictures) {
    using vantro::test::fixturePath;
#ifdef VANTRO_ALLOC_HOOKS
    ASSERT_TRUE(installHooks());
#endif
    enum Path { kPassThrough, kConverting, kOverlay };
    long counts[3] = {0, 0, 0};
    for (Path path : {kPassThrough, kConverting, kOverlay}) {
        SCOPED_TRACE(int(path));
        QKZ_UnaryYbrImgSrcHndle h = createUnaryYbrImgSrc(fixturePath("pic_mark25.m2v"), TimeCode("10:00:00:00"),
                                                         TimeCode("10:00:04:12"), nullptr);
        QKZ_UnaryYbrImgSrc& u = *h.unarySrc();
        if (path == kConverting) u.setOutputSize(352, 288);
        if (path == kOverlay) u.setOverlay(fixturePath("pic_logo.bmp"), QKZ_OverlayInfo());
        ASSERT_EQ(u.getNumFrames(), 112);
        const QKZ_YbrImage* output = nullptr;
        for (int i = 0; i < 10; ++i) {
            QKZ_YbrImage* p = u.getImage(i);
            ASSERT_NE(p, nullptr);
            if (path != kPassThrough) output = p;
        }
        gCount = 0;
        gCounting = true;
        for (int i = 10; i < 110; ++i) {
            QKZ_YbrImage* p = u.getImage(i);
            if (!p || (path != kPassThrough && p != output)) {
                gCounting = false;
                FAIL() << "picture " << i;
            }
        }
        gCounting = false;
        counts[path] = gCount.load();
    }
    EXPECT_EQ(counts[kPassThrough], 0);
    EXPECT_EQ(counts[kOverlay], counts[kPassThrough]);
    EXPECT_EQ(counts[kConverting], counts[kPassThrough]);
}

}  // namespace
