/*
 * Builds two-picture transitions from a code and mixes their pictures by copying row spans.
 * createWipeImgSrc() walks the registry and lets the first matching factory create the transition.
 * Its mix() turns the progress p into a luma edge and shift, scales both to the chroma width, and
 * hands them to splitPicture(), which treats the three planes alike. The transitions differ only
 * in the shift: zero holds the outgoing picture still, a positive one moves it left.
 */
#include "edit/sources/WipeTransition.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decode/image/YbrImage.h"

namespace {
// Copies n bytes of from[fromX ..] to to[toX ..] clipped to both rows' lengths.
inline void copySpan(const uint8_t* from, int fromLength, int fromX, uint8_t* to, int toLength, int toX, int n) {
    // With 720 samples a row, 50 bytes from column 700 shrink to 20. A start beyond the row makes
    // n negative, and nothing is copied.
    n = std::min({n, fromLength - fromX, toLength - toX});
    if (n > 0 && fromX >= 0 && toX >= 0) std::memcpy(to + toX, from + fromX, size_t(n));
}

// One plane of a split mix: out[x] = a[x + shift] for x < edge, b[x - edge] from edge on, each
// picture walked with its own stride over the rows all three have. Columns whose source lies
// outside its row, or outside the columns all three rows have, are left as they are (black).
void splitPlane(const uint8_t* a, int aStride, int aRows, const uint8_t* b, int bStride, int bRows, uint8_t* out,
                int outStride, int outRows, int width, int edge, int shift) {
    const int rows = std::min({aRows, bRows, outRows});
    const int w = std::min({width, outStride, aStride, bStride});
    // Keeps both span lengths, edge and w - edge, from going negative.
    edge = std::max(0, std::min(edge, w));
    for (int y = 0; y < rows; ++y) {
        const uint8_t* ra = a + int64_t(y) * aStride;
        const uint8_t* rb = b + int64_t(y) * bStride;
        uint8_t* ro = out + int64_t(y) * outStride;
        // With w = 720, edge = 540 and shift = 180, columns 0 to 539 get a's 180 to 719, and
        // columns 540 to 719 get b's 0 to 179.
        copySpan(ra, aStride, shift, ro, w, 0, edge);
        copySpan(rb, bStride, 0, ro, w, edge, w - edge);
    }
}

// The chroma edge and shift come separately because the chroma planes may be narrower than luma,
// depending on the format.
void splitPicture(const QKZ_YbrImage* a, const QKZ_YbrImage* b, QKZ_YbrImage* out, int edge, int shift, int chromaEdge,
                  int chromaShift) {
    splitPlane(a->yPlane, a->codedWidth, a->codedHeight, b->yPlane, b->codedWidth, b->codedHeight, out->yPlane,
               out->codedWidth, out->codedHeight, out->codedWidth, edge, shift);
    const int cw = out->chromaWidth();
    splitPlane(a->cbPlane, a->chromaWidth(), a->chromaHeight(), b->cbPlane, b->chromaWidth(), b->chromaHeight(),
               out->cbPlane, cw, out->chromaHeight(), cw, chromaEdge, chromaShift);
    splitPlane(a->crPlane, a->chromaWidth(), a->chromaHeight(), b->crPlane, b->chromaWidth(), b->chromaHeight(),
               out->crPlane, cw, out->chromaHeight(), cw, chromaEdge, chromaShift);
}

bool usable(const QKZ_YbrImage* a, const QKZ_YbrImage* b, const QKZ_YbrImage* out) {
    // The width test protects the divisions by codedWidth in both mixes.
    return a && b && out && !a->allocFailed && !b->allocFailed && !out->allocFailed && out->codedWidth > 0;
}

// trunc(W x p) in 32-bit float, p clamped to 0 .. 1.
int movedBy(int width, float p) {
    // Written as a negated comparison so that NaN also becomes 0; converting NaN to int is
    // undefined.
    if (!(p >= 0.0f)) p = 0.0f;
    if (p > 1.0f) p = 1.0f;
    // Truncation holds the edge back until a whole column is reached: 720 x 0.33 = 237.6 moves 237
    // columns.
    return static_cast<int>(static_cast<float>(width) * p);
}

// The registry keeps plain pointers to these two, so they have static lifetime.
const QKZ_WipeTransitionImgSrcFactory gWipeFactory;
const QKZ_RollTransitionImgSrcFactory gRollFactory;
}  // namespace

void QKZ_WipeTransitionImgSrc::mix(const QKZ_YbrImage* a, const QKZ_YbrImage* b, QKZ_YbrImage* out, float p) {
    if (!usable(a, b, out)) return;
    const int w = out->codedWidth;
    // p = 0 gives k = w, all of a; p = 1 gives k = 0, all of b.
    const int k = w - movedBy(w, p);
    // Scaled in 64 bits so the product cannot overflow: k = 540 of 720 becomes 270 of 360 chroma
    // columns.
    const int kc = int(int64_t(out->chromaWidth()) * k / w);
    splitPicture(a, b, out, k, 0, kc, 0);
}

void QKZ_RollTransitionImgSrc::mix(const QKZ_YbrImage* a, const QKZ_YbrImage* b, QKZ_YbrImage* out, float p) {
    if (!usable(a, b, out)) return;
    const int w = out->codedWidth;
    const int s = movedBy(w, p);
    const int k = w - s;
    // Both chroma values round down, so their sum never exceeds the chroma width and a's span
    // stays inside its row: s = 237 and k = 483 of 720 give 118 + 241 = 359 of 360.
    const int sc = int(int64_t(out->chromaWidth()) * s / w);
    const int kc = int(int64_t(out->chromaWidth()) * k / w);
    splitPicture(a, b, out, k, s, kc, sc);
}

QKZ_TransYbrImgSrcHndle QKZ_WipeTransitionImgSrcFactory::create(const std::string& fileA, const TimeCode& inA,
                                                                const std::string& fileB, const TimeCode& inB,
                                                                const TimeCode& outB, const QKZ_TCFrameRate* rate) const {
    return QKZ_TransYbrImgSrcHndle(new (std::nothrow) QKZ_WipeTransitionImgSrc(fileA, inA, fileB, inB, outB, rate));
}

QKZ_TransYbrImgSrcHndle QKZ_RollTransitionImgSrcFactory::create(const std::string& fileA, const TimeCode& inA,
                                                                const std::string& fileB, const TimeCode& inB,
                                                                const TimeCode& outB, const QKZ_TCFrameRate* rate) const {
    return QKZ_TransYbrImgSrcHndle(new (std::nothrow) QKZ_RollTransitionImgSrc(fileA, inA, fileB, inB, outB, rate));
}

std::vector<const QKZ_WipeFactory*>& wipeFactoryRegistry() {
    // Built on the first call, so a static initialiser in another file can register a factory
    // whatever the initialisation order.
    static std::vector<const QKZ_WipeFactory*> registry{&gWipeFactory, &gRollFactory};
    return registry;
}

void registerWipeFactory(const QKZ_WipeFactory* factory) {
    // Null is dropped here because lookups call through each pointer unchecked. Appending may move
    // the vector's storage, so no lookup may be running meanwhile. An appended factory for code 0
    // or 1 is not reached while the built-in ones stand in front.
    if (factory) wipeFactoryRegistry().push_back(factory);
}

QKZ_TransYbrImgSrcHndle createWipeImgSrc(int code, const std::string& fileA, const TimeCode& inA,
                                         const std::string& fileB, const TimeCode& inB, const TimeCode& outB,
                                         const QKZ_TCFrameRate* rate) {
    // The first match decides: if its create returns an empty handle, no later factory is tried.
    for (const QKZ_WipeFactory* f : wipeFactoryRegistry())
        if (f->matches(code)) return f->create(fileA, inA, fileB, inB, outB, rate);
    return QKZ_TransYbrImgSrcHndle();
}
