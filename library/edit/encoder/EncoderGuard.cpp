// The buffer guard of last resort. The rate control holds a picture to what the buffer holds at
// its decoding time by raising the quantiser as the limit nears, but the coarsest quantiser does
// not bound a macroblock's bits: a picture of content that moves across it (a roll at a VCD's
// rate) can still end after its decoding time. Such a picture is coded again, the same up to the
// last macroblock from which the rest can be coded in time in its smallest form, and in that form
// from there on, so that it ends by its decoding time. A picture that ends in time is written as
// it always was.
#include <algorithm>
#include <cstring>
#include <vector>

#include "edit/encoder/EncoderScratch.h"
#include "edit/encoder/VideoEncoder.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace {

// Bits of a slice header with the alignment in front of it, and the most a coded macroblock
// without blocks takes at a slice's ends (address increment with its escapes aside).
constexpr int64_t kSliceHeaderBits = 7 + 32 + 3 + 5 + 1;
constexpr int64_t kEndMacroblockBits = 64;
// Room for the alignment at the picture's end.
constexpr int64_t kEndBits = 64;

}  // namespace

int64_t QKZ_VideoEncoder::guardBits(int k) const {
    if (s.mbWidth <= 0) return 0;
    const int64_t rows = s.mbHeight - k / s.mbWidth;
    const int64_t increments = 11 * (s.mbWidth / 33 + 1);
    // An intra macroblock: address increment, type, quantiser, and per block the DC size code
    // (at most 10 bits), its difference (at most 11) and the end of block (at most 4).
    const int64_t perMacroblock = s.pictType == QKZ_PICTURE_I ? 16 + int64_t(s.blockCount) * 25 : 0;
    return rows * (kSliceHeaderBits + 2 * kEndMacroblockBits + increments) + (s.mbCount - k) * perMacroblock +
           kEndBits;
}

void QKZ_VideoEncoder::guardMacroblockMode(int k, int& mquant) {
    QKZ_EncMacroblock& mb = s.mbinfo[k];
    if (s.pictType == QKZ_PICTURE_I) {
        // The quantiser changes nothing of a DC; unchanged, it costs no bits.
        mquant = s.prevMquant;
        return;
    }
    // Zero vectors point inside the reference everywhere; a B macroblock runs forward, so that
    // the ones after the first of a slice are skipped.
    mb.macroblockType = s.pictType == QKZ_PICTURE_B ? qkz_enc::kMbForward : 0;
    mb.motionType = 2;
    mb.dctType = 0;
    std::memset(mb.MV, 0, sizeof mb.MV);
    std::memset(mb.mvFieldSel, 0, sizeof mb.mvFieldSel);
    predictMacroblock(k);
}

int QKZ_EncScratchWriter::flushBuffer() {
    const int n = int(cur - begin);
    drained.insert(drained.end(), begin, cur);
    markDrained();
    return n;
}

void QKZ_EncScratchWriter::restart(uint32_t pendingByte, int32_t pendingPos) {
    drained.clear();
    beginPos = 0;
    cur = begin;
    endPos = end - begin;
    curByte = pendingByte;
    bitPos = pendingPos;
    overflow_ = false;
}

void QKZ_EncScratchWriter::copyTo(QKZ_BSBufferWriter& out) const {
    if (!drained.empty()) out.putBytes(drained.data(), int(drained.size()));
    out.putBytes(begin, int(cur - begin));
}

void QKZ_VideoEncoder::writePictureGuarded() {
    QKZ_WtBS& real = *s.out;
    const int64_t before = bitCount();
    // The bits of the last byte not yet complete go with the picture.
    const uint32_t pendingByte = real.curByte;
    const int32_t pendingPos = real.bitPos;
    real.curByte = 0;
    real.bitPos = 7;
    if (!scratch) {
        // Room for the pictures the buffer holds; a larger one grows the storage once.
        const int64_t room = std::max<int64_t>(int64_t(s.width) * s.height * 2, s.vbvBits / 8) + 65536;
        scratch = std::make_unique<QKZ_EncScratchWriter>(uint32_t(std::min<int64_t>(room, INT32_MAX / 2)));
    }
    keptState = s;
    keptMacroblocks.assign(s.mbinfo, s.mbinfo + s.mbCount);
    macroblockStartBits.assign(size_t(std::max(s.mbCount, 0)), 0);

    auto attempt = [&]() {
        scratch->restart(pendingByte, pendingPos);
        s.out = scratch.get();
        s.bitBase = before;
        s.writerStart = scratch->tell() * 8 + (7 - scratch->bitPos);
        writePicture();
    };
    QKZ_ErrorMark warnings(qkzWarnings());
    attempt();
    if (bitCount() > s.underflowLimit && !s.pictureFailed && s.vbvRate > 0 && s.mbCount > 0) {
        // The same again, up to the last macroblock from which the smallest form fits.
        int from = 0;
        for (int k = s.mbCount - 1; k >= 0; --k) {
            if (macroblockStartBits[size_t(k)] + guardBits(k) <= s.underflowLimit) {
                from = k;
                break;
            }
        }
        warnings.discard();
        s = keptState;
        std::copy(keptMacroblocks.begin(), keptMacroblocks.end(), s.mbinfo);
        s.guardFrom = from;
        ++s.countGuardedPictures;
        attempt();
        s.guardFrom = INT32_MAX;
    }
    scratch->alignByte();
    const int64_t after = bitCount();
    scratch->copyTo(real);
    s.out = &real;
    s.bitBase = after;
    s.writerStart = real.tell() * 8 + (7 - real.bitPos);
}
