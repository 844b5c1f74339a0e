// Seeded mutation run: real pictures with flipped bits, bytes dropped, inserted or cut off,
// and random picture-header fields, read and decoded against references of the right size.
// Nothing may crash, hang or trip the sanitizers; damage is reported by records only.
#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// For each stream, 1500 runs each copy one coded picture, damage the copy, then parse and decode
// it against two flat references. Decoded pixels are not compared; beyond surviving the calls, a
// run only has to get 0 from readPictureData.
TEST(DecodeMutation, DamagedPicturesDecodeWithoutFaults) {
    for (const char* name : {"dec_prog.m2v", "dec_m1.m1v"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> es = vantro::test::readFixture(name);
        // Sequence header, and where each picture starts.
        QKZ_MemRdBS head(es.data(), uint32_t(es.size()));
        ASSERT_EQ(head.nextStartCode(), 0xB3);
        // nextStartCode has consumed the code byte, and the sequence is read from that byte on, so
        // it goes back first.
        head.ungetByte(0xB3);
        QKZ_Sequence seq;
        seq.read(head);
        std::vector<size_t> starts;
        // The stored position is that of the 0x00 code byte, not of the prefix: a prefix at 100
        // gives 103, where Picture::read starts.
        for (size_t i = 0; i + 3 < es.size(); ++i)
            if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0) starts.push_back(i + 3);
        ASSERT_GT(starts.size(), 4u);
        // The end of the data closes the last picture, so picture k spans starts[k] to starts[k +
        // 1]; the draw of k below leaves this entry out.
        starts.push_back(es.size());

        const int cw = seq.codedWidth(), ch = seq.codedHeight(), cf = seq.chroma_format;
        QKZ_YbrImage fwd(seq.horizontal_size, seq.vertical_size, cw, ch, cf);
        QKZ_YbrImage bwd(seq.horizontal_size, seq.vertical_size, cw, ch, cf);
        std::memset(fwd.yPlane, 80, size_t(fwd.lumaBytes()));
        std::memset(bwd.yPlane, 160, size_t(bwd.lumaBytes()));
        for (QKZ_YbrImage* img : {&fwd, &bwd}) {
            std::memset(img->cbPlane, 128, size_t(img->chromaBytes()));
            std::memset(img->crPlane, 128, size_t(img->chromaBytes()));
        }

        // The fixed seed makes a failing run repeatable. An added or removed draw changes all the
        // damage after it.
        std::mt19937 rng(20261214);
        QKZ_Picture pic;  // reused, as the decoder's cache does
        for (int run = 0; run < 1500; ++run) {
            size_t k = rng() % (starts.size() - 1);
            std::vector<uint8_t> bytes(es.begin() + long(starts[k]), es.begin() + long(starts[k + 1]));
            int edits = 1 + int(rng() % 8);
            for (int e = 0; e < edits && bytes.size() > 8; ++e) {
                // The code byte and the next three header bytes stay intact. With 9 bytes left,
                // the position is 4 to 8; the size check in the loop keeps the divisor above zero
                // after a cut.
                size_t at = 4 + rng() % (bytes.size() - 4);
                switch (rng() % 4) {
                    case 0: bytes[at] ^= uint8_t(1u << (rng() % 8)); break;
                    case 1: bytes.erase(bytes.begin() + long(at)); break;
                    case 2: bytes.insert(bytes.begin() + long(at), uint8_t(rng())); break;
                    default: bytes.resize(at); break;
                }
            }
            const int depth = qkzErrors().size(), warnings = qkzWarnings().size();
            QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
            pic.clear();
            pic.read(bs);
            pic.setSequence(&seq);
            if (run % 3 == 0) {
                pic.picture_coding_type = 1 + int(rng() % 3);
                pic.f_codes = uint16_t(rng());
                pic.codingFlags = uint16_t(rng() & 0x3FFF);
                pic.full_pel_forward_vector = rng() & 1;
                // The fields above were set past read, so the motion ranges must be brought in
                // line with the new f_codes before macroblocks are parsed.
                pic.updateMotionRanges();
            }
            EXPECT_EQ(pic.readPictureData(bs), 0);
            switch (pic.picture_coding_type) {
                case 1: pic.decodeI(); break;
                case 2: pic.decodeP(&fwd); break;
                case 3: pic.decodeB(&fwd, &bwd); break;
                default: break;
            }
            // Dropping each run's records keeps the stacks from filling up over the runs and
            // leaves earlier entries alone.
            qkzErrors().truncate(depth);
            qkzWarnings().truncate(warnings);
        }
    }
}

}  // namespace
