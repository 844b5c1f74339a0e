// TEMPORARY local stand-in until the pixel kernels land; never committed.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
// Returns memory aligned to 64 bytes, or null on failure; it must be released with free, as
// qkzStubFree does.
inline void* qkzStubAlloc(size_t n) { void* p = nullptr; if (posix_memalign(&p, 64, n)) return nullptr; return p; }
inline void qkzStubFree(void* p) { free(p); }
inline void qkzStubConvert(int fmt, int cf, uint8_t* dst, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                           int w, int h, size_t ds, size_t ls, size_t cs) {
    if (cf < 1 || cf > 3) return;
    // Byte offsets of R, G, B and the filler byte for each fmt; -1 means a 3-byte pixel without
    // filler, and filler is written as 255.
    static const int off[4][4] = {{0,1,2,-1},{2,1,0,-1},{1,2,3,0},{3,2,1,0}};
    int bpp = fmt < 2 ? 3 : 4;
    for (int r = 0; r < h; ++r) for (int c = 0; c < w; ++c) {
        int Y = y[r*ls+c];
        int cx = cf == 3 ? c : c/2, cy = cf == 1 ? r/2 : r;
        size_t cst = cf == 3 ? ls : cs;
        int U = std::clamp<int>(cb[cy*cst+cx],16,240)-128, V = std::clamp<int>(cr[cy*cst+cx],16,240)-128;
        // Expands luma 16..235 to 0..255: Y = 126 gives int(110 * 1.1644 + 0.5) = 128, and neutral
        // chroma (128) then leaves R, G and B all at 128.
        int yt = int((std::clamp(Y,16,235)-16)*1.1644+0.5);
        int R = std::clamp(yt + int(1.5966*V+0.5),0,255);
        int G = std::clamp(yt + int(0.5-0.392*U) + int(0.5-0.8132*V),0,255);
        int B = std::clamp(yt + int(2.0184*U+0.5),0,255);
        uint8_t* p = dst + r*ds + c*bpp;
        p[off[fmt][0]] = R; p[off[fmt][1]] = G; p[off[fmt][2]] = B; if (off[fmt][3] >= 0) p[off[fmt][3]] = 255;
    }
}
// Nearest-neighbour scaling: scaling 4 rows to 8 takes target row 5 from source row 5 * 4 / 8 = 2.
// Offsets and strides count pixels, and bpp turns them into bytes.
inline void qkzStubCopy(const uint8_t* s, int sw, int sh, int so, int ss, uint8_t* d, int dw, int dh, int dof, int dst,
                        int bpp, int) {
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return;
    for (int r = 0; r < dh; ++r) for (int c = 0; c < dw; ++c)
        memcpy(d + (size_t(dof) + size_t(r)*dst + c)*bpp, s + (size_t(so) + size_t(r*int64_t(sh)/dh)*ss + c*int64_t(sw)/dw)*bpp, bpp);
}
