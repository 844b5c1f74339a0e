// The inverse transform's short path for sparse blocks (the DC alone, or with the mismatch
// coefficient at 63) against the full transform: the same pixels on every stream of the
// corpus. The short path is the same at every kernel level; the unit tests of the transform
// cover the 128-bit and 256-bit fallbacks.
#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/pixel/Dct.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vantro::test::appendVisible;
using vantro::test::EsDecoder;

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> decodePixels(const std::vector<uint8_t>& es, int& pictures) {
    std::vector<uint8_t> pixels;
    QKZ_MemRdBS bs(es.data(), uint32_t(es.size()));
    EsDecoder dec;
    const int warnings = qkzWarnings().size();
    const int errors = qkzErrors().size();
    pictures = dec.run(bs, [&](const QKZ_YbrImage& img, const QKZ_Picture&) { appendVisible(img, pixels); });
    qkzWarnings().truncate(warnings);
    qkzErrors().truncate(errors);
    return pixels;
}

const char* const kStreams[] = {
    "dec_m1.m1v",  "dec_m1_matrix.m1v", "dec_m2.m2v",  "dec_m2_422.m2v",    "dec_m2_dc10.m2v",
    "dec_pan.m2v", "dec_prog.m2v",      "dec_enc.m2v", "dec_dualprime.m2v",
};

TEST(DecodeSparseIdct, ShortPathAndFullTransformGiveTheSamePicturesOnEveryStream) {
    for (const char* name : kStreams) {
        const std::vector<uint8_t> es = readFile(vantro::test::fixturePath(name));
        ASSERT_FALSE(es.empty()) << name;
        {
            int shortPictures = 0, fullPictures = 0;
            std::vector<uint8_t> shortPath, full;
            {
                QKZ_IdctShortPathOverride on(true);
                shortPath = decodePixels(es, shortPictures);
            }
            {
                QKZ_IdctShortPathOverride off(false);
                full = decodePixels(es, fullPictures);
            }
            EXPECT_GT(shortPictures, 0) << name;
            EXPECT_EQ(shortPictures, fullPictures) << name;
            EXPECT_TRUE(shortPath == full) << name << ": other pixels";
        }
    }
}

}  // namespace
