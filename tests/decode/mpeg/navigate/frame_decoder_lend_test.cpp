// A frame decoder lent the reference pictures another reader of the same stream decoded: the
// pictures it then gives are those a decoder that decodes everything itself gives, without a
// lent reference decoded again; what it cannot take leaves it decoding as before.
#include "decode/mpeg/navigate/frame_decoder_support.h"

#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace fd_test;

class FrameDecoderLend : public nav_test::NavTest {};

struct Reference {
    int frame, type, forward;
    QKZ_Offset offset;
    Bytes pixels;
};

// The pixels of every frame up to last, and every reference picture with what lending it takes,
// from a decoder that decodes everything itself.
void decodeAll(Opened& o, int last, std::map<int, Bytes>& frames, std::vector<Reference>& refs) {
    for (int n = 0; n <= last; ++n) {
        const CachedYbrImage y = o.dec->getYbrImage(n);
        ASSERT_NE(y.image, nullptr) << "frame " << n;
        frames[n] = visible(*y.image);
        const int type = y.picture->picture_coding_type;
        if (type == 1 || type == 2)
            refs.push_back({n, type, y.picture->forwardRefNumber, y.picture->offset, frames[n]});
    }
}

// An image of the decoded size holding the given visible pixels (4:2:0).
std::unique_ptr<QKZ_YbrImage> imageOf(const QKZ_YbrImage& like, const Bytes& pixels) {
    auto img = std::make_unique<QKZ_YbrImage>(like, true);
    const int w = like.width, h = like.height, cw = like.chromaWidth();
    const uint8_t* p = pixels.data();
    for (int y = 0; y < h; ++y, p += w) std::memcpy(img->yPlane + y * like.codedWidth, p, size_t(w));
    for (uint8_t* plane : {img->cbPlane, img->crPlane})
        for (int y = 0; y < (h + 1) / 2; ++y, p += (w + 1) / 2) std::memcpy(plane + y * cw, p, size_t((w + 1) / 2));
    return img;
}

// Answers from a table, and counts what it was asked.
class TableLender : public QKZ_ReferenceLender {
public:
    Lent lendReference(int frame) const override {
        ++asked;
        const auto it = table.find(frame);
        return it == table.end() ? Lent() : it->second;
    }
    std::map<int, Lent> table;
    mutable int asked = 0;
};

TEST_F(FrameDecoderLend, LentReferencesAreNotDecodedAgainAndGiveTheSamePictures) {
    for (const char* name : {"cut_sif.mpg", "cut_sif_bf3.m2v"}) {
        SCOPED_TRACE(name);
        const std::string path = copyFixture(name);
        Opened whole = openDecoder(path, 1, 64);
        const int last = std::min(whole.lastFrame(), 28);
        std::map<int, Bytes> frames;
        std::vector<Reference> refs;
        decodeAll(whole, last, frames, refs);
        ASSERT_GE(refs.size(), 4u);
        const QKZ_YbrImage& like = *whole.dec->getYbrImage(0).image;

        std::vector<std::unique_ptr<QKZ_YbrImage>> images;
        TableLender lender;
        for (const Reference& r : refs) {
            images.push_back(imageOf(like, r.pixels));
            lender.table[r.frame] = {images.back().get(), r.offset, r.type, r.forward};
        }
        // A pool smaller than the references: what it drops it takes from the lender again.
        Opened lent = openDecoder(path, 1, 4);
        lent.dec->setReferenceLender(&lender);
        int bs = 0;
        for (int n = 0; n <= last; ++n) {
            const CachedPicture* h = lent.dec->getPicture(n, true);
            ASSERT_NE(h, nullptr) << "frame " << n;
            // A B picture whose backward reference lies past the lent ones decodes that one too.
            if (h->picture_coding_type == 3 && h->backwardRefNumber > refs.back().frame) continue;
            const CachedYbrImage y = lent.dec->getYbrImage(n);
            ASSERT_NE(y.image, nullptr) << "frame " << n;
            EXPECT_EQ(visible(*y.image), frames[n]) << "frame " << n;
            if (y.picture->picture_coding_type == 3) ++bs;
            EXPECT_EQ(lent.dec->picturesDecoded(), bs) << "only the B pictures are decoded, frame " << n;
        }
        EXPECT_GT(bs, 4);
        EXPECT_GE(lent.dec->picturesLent(), int(refs.size()));
        EXPECT_EQ(qkzErrors().size(), 0);
        EXPECT_EQ(qkzWarnings().size(), 0);
    }
}

TEST_F(FrameDecoderLend, WhatCannotBeTakenIsDecodedAsBefore) {
    const std::string path = copyFixture("cut_sif.m2v");
    Opened whole = openDecoder(path, 1, 64);
    std::map<int, Bytes> frames;
    std::vector<Reference> refs;
    decodeAll(whole, 30, frames, refs);
    ASSERT_GE(refs.size(), 4u);
    const QKZ_YbrImage& like = *whole.dec->getYbrImage(0).image;
    const Reference& i = refs[0];
    const Reference& p = refs[1];
    ASSERT_EQ(i.type, 1);
    ASSERT_EQ(p.type, 2);
    QKZ_YbrImage small(like.width / 2, like.height / 2, like.codedWidth / 2, like.codedHeight / 2, like.chromaFormat);
    auto pImage = imageOf(like, p.pixels);
    struct Row {
        const char* what;
        int type, forward;
        QKZ_Offset offset;
        const QKZ_YbrImage* image;
    };
    const Row rows[] = {
        {"the header at the offset is another frame's", 2, p.forward, i.offset, pImage.get()},
        {"the type is not the frame's", 1, p.forward, p.offset, pImage.get()},
        {"a B picture", 3, p.forward, p.offset, pImage.get()},
        {"a P frame predicting from a later one", 2, p.frame + 1, p.offset, pImage.get()},
        {"an image of another size", 2, p.forward, p.offset, &small},
        {"no offset", 2, p.forward, qkzNullOffset, pImage.get()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TableLender lender;
        lender.table[p.frame] = {r.image, r.offset, r.type, r.forward};
        Opened o = openDecoder(path);
        o.dec->setReferenceLender(&lender);
        const CachedYbrImage y = o.dec->getYbrImage(p.frame);
        ASSERT_NE(y.image, nullptr);
        EXPECT_EQ(visible(*y.image), p.pixels);
        EXPECT_GT(lender.asked, 0);
        EXPECT_EQ(o.dec->picturesLent(), 0);
        EXPECT_EQ(o.dec->picturesDecoded(), 2) << "the I and the P picture";
        EXPECT_EQ(qkzErrors().size(), 0);
        EXPECT_EQ(qkzWarnings().size(), 0);
    }
}

}  // namespace
