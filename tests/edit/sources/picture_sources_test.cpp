// The picture-source handles and the black, MPEG and still-image sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/video/VidInfo.h"
#include "edit/sources/BlackYbrImgSrc.h"
#include "edit/sources/FileYbrImgSrc.h"
#include "edit/sources/PCMBiteSrc.h"
#include "edit/sources/YbrImgSrc.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

namespace {

using vantro::test::fixtureDir;
using vantro::test::fixturePath;
using vantro::test::readFixture;

// Copies the message of the last record in the list that threadStack() returns. An empty stack
// gives an empty string, so a comparison with an expected message fails there instead of calling
// back() on an empty vector.
std::string topMessage(QKZ_ErrorStack& stack) {
    std::vector<QKZ_ErrorRecord> records = stack.threadStack();
    return records.empty() ? std::string() : records.back().message;
}

using Bytes = std::vector<uint8_t>;

// The frame number a marker picture carries (luma and Cb of a flat area).
int markerOf(const QKZ_YbrImage& p) {
    // The centre is taken from the visible size, but rows are codedWidth apart, because the planes
    // may be padded on the right.
    const int y = p.getYPlane()[(p.height / 2) * p.codedWidth + p.width / 2];
    const int cbw = p.chromaWidth();
    const int cb = p.getCbPlane()[(p.chromaHeight() / 2) * cbw + cbw / 2];
    // Marker levels lie 7 apart from 16 up. Adding 3 before the integer division rounds to the
    // nearest level, so a coding error of up to 3 either way still reads correctly. Frame 40 has
    // luma 72 and Cb 23: (72 - 13) / 7 = 8 and (23 - 13) / 7 = 1, giving 1 * 32 + 8 = 40.
    const int low = (y - 16 + 3) / 7;
    const int high = (cb - 16 + 3) / 7;
    return high * 32 + low;
}

// Visible planes of a picture, 4:2:0 or as its format shapes them.
Bytes visible(const QKZ_YbrImage& p) {
    // The rows are packed with no padding, Y then Cb then Cr, so two pictures compare equal
    // whatever lies outside their visible area. A 720x576 4:2:0 picture gives 622080 bytes, the
    // same layout and size as a frame cut out by ffmpegFrame().
    Bytes out;
    for (int r = 0; r < p.height; ++r) out.insert(out.end(), p.yPlane + r * p.codedWidth, p.yPlane + r * p.codedWidth + p.width);
    // Format 3 keeps full chroma width and the others halve it; format 1 alone halves the height
    // too. Odd sizes round up, so the last column or row keeps its chroma sample.
    const int cw = p.chromaFormat == 3 ? p.width : (p.width + 1) / 2;
    const int ch = p.chromaFormat == 1 ? (p.height + 1) / 2 : p.height;
    for (const uint8_t* plane : {p.cbPlane, p.crPlane})
        for (int r = 0; r < ch; ++r)
            out.insert(out.end(), plane + r * p.chromaWidth(), plane + r * p.chromaWidth() + cw);
    return out;
}

// Peak signal-to-noise ratio in dB over the packed planes. Different sizes or empty input give -1,
// which fails any positive threshold the caller sets.
double psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return -1;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = int(a[i]) - int(b[i]);
        se += d * d;
    }
    // Identical pictures have no error to divide by, so they get a fixed 99. A mean squared error
    // of 1 gives about 48.1 dB.
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// Cuts frame n out of headerless 4:2:0 frames laid end to end; the size formula holds for even
// widths and heights. A frame that would run past the end comes back empty, and psnr() then
// reports -1, so a short reference fails the test.
Bytes ffmpegFrame(const Bytes& raw, int w, int h, int n) {
    const size_t size = size_t(w) * h * 3 / 2;
    if ((n + 1) * size > raw.size()) return {};
    return Bytes(raw.begin() + long(n * size), raw.begin() + long((n + 1) * size));
}

// ---- handles ----------------------------------------------------------------------------

int gDeleted = 0;
// The destructor count is what makes a handle's deletion visible to the test. The methods return
// just enough to make the class concrete.
struct CountedSrc : QKZ_YbrImgSrc {
    ~CountedSrc() override { ++gDeleted; }
    QKZ_YbrImage* getImage(int) override { return nullptr; }
};
// The same counter under the file-source base, so that the typed file handle and its conversion to
// the base handle can be checked.
struct CountedFileSrc : QKZ_FileYbrImgSrc {
    ~CountedFileSrc() override { ++gDeleted; }
    QKZ_YbrImage* getImage(int) override { return nullptr; }
    void addFilePattern(const std::string&) override {}
    void setFrameList(int, const int*) override {}
    void setFrameRange(int, int) override {}
    int setSrcClip(const TimeCode&, const TimeCode&, const QKZ_TCFrameRate*) override { return 0; }
    bool isProgressive() override { return true; }
    bool isMPEG() override { return false; }
    void setChromaFormat(const int&) override {}
    void setSize(int, int) override {}
};
// Counts deletions for the sound side; both the MPEG and the silent handle are given this one
// class below.
struct CountedBites : QKZ_MPEGPCMBiteSrc {
    ~CountedBites() override { ++gDeleted; }
    int64_t getNumBites() override { return 0; }
    double getNumBitesExact() override { return 0; }
    int getSamplesPerBite() override { return 0; }
    float getSampleRate() override { return 48000; }
    QKZ_PCMBite* getPCMBite(int) override { return nullptr; }
    void setLeadIn(int) override {}
    int getLeadIn() override { return 0; }
    void setFillPosition(int) override {}
    int getFillPosition() override { return 0; }
    bool isBiteComplete() override { return true; }
};

// The same checks on a picture-source and a sound-source family.
template <class Base, class Derived, class Make>
void checkHandleRules(Make make) {
    // The counter is global and this template runs several times within one test, so each run
    // starts again from zero.
    gDeleted = 0;
    {
        Derived a = make();
        ASSERT_TRUE(a.isValid());
        // An assignment that released the old object before taking the new one would delete it
        // here, as this handle is the sole holder.
        a = a;  // self-assignment
        EXPECT_EQ(a.useCount(), 1);
        // Needs the implicit conversion from Derived to Base. Both handles must use one count;
        // separate counts would delete the object twice.
        Base b = a;  // converts up, sharing the count
        EXPECT_EQ(a.useCount(), 2);
        // Assigning a handle that already holds the object must leave the count at 2, neither
        // leaking a share nor losing one.
        b = a;  // same object
        EXPECT_EQ(a.useCount(), 2);
        EXPECT_EQ(b.get(), a.get());
        // Dropping the base handle's share must not delete the object, since a still holds it.
        b = Base();  // release one share
        EXPECT_EQ(a.useCount(), 1);
        EXPECT_EQ(gDeleted, 0);
        a = Derived();  // an empty handle onto the last holder deletes once
        EXPECT_EQ(gDeleted, 1);
        EXPECT_FALSE(a.isValid());
        Derived copied = a;  // a copied empty handle shares no object
        EXPECT_FALSE(copied.isValid());
        EXPECT_EQ(copied.get(), nullptr);
    }
    // The handles that left the block were empty, so their destructors add nothing to the one
    // deletion.
    EXPECT_EQ(gDeleted, 1);
    {
        Derived a = make();
        Derived c = make();
        Derived view = a;
        // The view gives up its share of a's object and takes one of c's. Nothing is deleted yet
        // because a and c still hold theirs, so the counter stays at 1.
        view = c;  // typed views follow reassignment
        EXPECT_EQ(view.get(), c.get());
        EXPECT_EQ(gDeleted, 1);
    }
    // One deletion from the first block plus the two objects of the second. A lower number would
    // mean a leaked share, a higher one a double delete.
    EXPECT_EQ(gDeleted, 3);
}

TEST(PictureSourceHandles, CountsAndViews) {
    // With Base and Derived the same type, this run covers plain copying; the following ones add
    // the upward conversion.
    checkHandleRules<QKZ_YbrImgSrcHndle, QKZ_YbrImgSrcHndle>([] { return QKZ_YbrImgSrcHndle(new CountedSrc); });
    checkHandleRules<QKZ_YbrImgSrcHndle, QKZ_FileYbrImgSrcHndle>(
        [] { return QKZ_FileYbrImgSrcHndle(new CountedFileSrc); });
    checkHandleRules<QKZ_PCMBiteSrcHndle, QKZ_MPEGPCMBiteSrcHndle>(
        [] { return QKZ_MPEGPCMBiteSrcHndle(new CountedBites); });
    // The silent handle must convert to the MPEG handle, one step up, and not just to the common
    // sound handle.
    checkHandleRules<QKZ_MPEGPCMBiteSrcHndle, QKZ_SilentPCMBiteSrcHndle>(
        [] { return QKZ_SilentPCMBiteSrcHndle(new CountedBites); });

    // The typed view of a derived handle is the object of its base view.
    QKZ_FileYbrImgSrcHndle f(new CountedFileSrc);
    QKZ_YbrImgSrcHndle base = f;
    // The cast to the base pointer comes first because two views of one object are compared by
    // address after conversion.
    EXPECT_EQ(static_cast<QKZ_YbrImgSrc*>(f.fileSrc()), base.src());
    EXPECT_EQ(QKZ_FileYbrImgSrcHndle().fileSrc(), nullptr);
}

// ---- black -------------------------------------------------------------------------------

TEST(BlackSource, SizesPlanesAndFrames) {
    struct Case {
        int w, h, format, pw, ph, cw, ch;
    };
    // Padded sizes are the picture sizes rounded up to a multiple of 16: 100x75 becomes 112x80.
    // Chroma follows the padded size, so format 1 gives 56x40 and format 3 gives 112x80.
    const Case cases[] = {{720, 480, 1, 720, 480, 360, 240}, {352, 240, 2, 352, 240, 176, 240},
                          {100, 75, 1, 112, 80, 56, 40}, {100, 75, 3, 112, 80, 112, 80}};
    const QKZ_TCFrameRate rate25(25.0f, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(c.format));
        QKZ_BlackYbrImgSrcHndle h = createBlackYbrImgSrc(c.w, c.h, c.format, TimeCode("00:00:01:00"),
                                                         TimeCode("00:00:03:00"), rate25);
        ASSERT_TRUE(h.isValid());
        QKZ_YbrImgSrc& s = *h.src();
        // Two seconds at 25 frames per second. The out point is exclusive, so the valid indices
        // are 0 to 49.
        EXPECT_EQ(s.getNumFrames(), 50);
        EXPECT_EQ(s.getWidth(), c.w);
        EXPECT_EQ(s.getHeight(), c.h);
        EXPECT_EQ(s.getPaddedWidth(), c.pw);
        EXPECT_EQ(s.getPaddedHeight(), c.ph);
        EXPECT_EQ(s.getChromaWidth(), c.cw);
        EXPECT_EQ(s.getChromaHeight(), c.ch);
        EXPECT_EQ(s.getChromaFormat(), c.format);
        QKZ_YbrImage* p = s.getImage(0);
        ASSERT_NE(p, nullptr);
        // The same pointer for the first and last frame shows that one picture serves the whole
        // clip. Indices just outside the range give null.
        EXPECT_EQ(s.getImage(49), p);
        EXPECT_EQ(s.getImage(-1), nullptr);
        EXPECT_EQ(s.getImage(50), nullptr);
        EXPECT_FALSE(s.isNewImage());
        EXPECT_EQ(p->codedWidth, c.pw);
        EXPECT_EQ(p->codedHeight, c.ph);
        // Black here is luma 0 with neutral chroma 128, checked over the padding as well as the
        // visible area.
        EXPECT_TRUE(std::all_of(p->yPlane, p->yPlane + c.pw * c.ph, [](uint8_t v) { return v == 0; }));
        EXPECT_TRUE(std::all_of(p->cbPlane, p->cbPlane + c.cw * c.ch, [](uint8_t v) { return v == 128; }));
        EXPECT_TRUE(std::all_of(p->crPlane, p->crPlane + c.cw * c.ch, [](uint8_t v) { return v == 128; }));
    }
    // A reversed range has no pictures, never a negative count.
    QKZ_BlackYbrImgSrcHndle r =
        createBlackYbrImgSrc(720, 576, 1, TimeCode("00:00:03:00"), TimeCode("00:00:01:00"), rate25);
    // Taking the times at face value would give -50. The count is held at 0, and then even index 0
    // is out of range.
    EXPECT_EQ(r.src()->getNumFrames(), 0);
    EXPECT_EQ(r.src()->getImage(0), nullptr);

    // From a video record: its size, format and rate.
    QKZ_VidInfo info;
    info.width = 720;
    info.height = 576;
    info.chromaFormat = 2;
    info.frameRate = 25.0f;
    QKZ_BlackYbrImgSrcHndle v = createBlackYbrImgSrc(info, TimeCode("10:00:00:00"), TimeCode("10:00:04:00"));
    // Four seconds at the record's 25 frames per second. Format 2 halves chroma width but not
    // height, so the chroma height stays at 576.
    EXPECT_EQ(v.src()->getNumFrames(), 100);
    EXPECT_EQ(v.src()->getChromaHeight(), 576);
    // The black source converts to the common handle, sharing its count.
    QKZ_YbrImgSrcHndle common = v;
    EXPECT_EQ(v.useCount(), 2);
}

// ---- MPEG --------------------------------------------------------------------------------

TEST(MPEGSource, ClipOfEveryContainer) {
    // One decoded reference serves the three containers, so each of them must deliver the same
    // pictures.
    const Bytes ref = readFixture("pic_mark25.mpg.yuv");
    for (const char* name : {"pic_mark25.mpg", "pic_mark25.m2v", "pic_mark25.ts"}) {
        SCOPED_TRACE(name);
        QKZ_ErrorMark mark;
        QKZ_FileYbrImgSrcHndle h = createFileYbrImgSrc(fixturePath(name), 0, -1);
        ASSERT_TRUE(h.isValid());
        ASSERT_TRUE(h.fileSrc()->isMPEG());
        QKZ_TCFrameRate rate(25.0f, false);
        // The clip is given in the stream's own time code, which starts at 10:00:00:00. One second
        // in is therefore frame 25, and the exclusive out point leaves frames 25 to 49.
        ASSERT_EQ(h.fileSrc()->setSrcClip(TimeCode("10:00:01:00"), TimeCode("10:00:02:00"), &rate), 0);
        // This static_cast checks nothing itself; it rests on the isMPEG() assertion above.
        QKZ_MPEGYbrImgSrc* m = static_cast<QKZ_MPEGYbrImgSrc*>(h.fileSrc());
        EXPECT_EQ(m->frameOf(0), 25);
        ASSERT_EQ(m->getNumFrames(), 25);
        EXPECT_EQ(m->getWidth(), 720);
        EXPECT_EQ(m->getHeight(), 576);
        EXPECT_EQ(m->getChromaFormat(), 1);
        for (int i = 0; i < 25; ++i) {
            QKZ_YbrImage* p = m->getImage(i);
            ASSERT_NE(p, nullptr) << i;
            EXPECT_EQ(markerOf(*p), 25 + i);
            // The marker proves that it is the right frame, and this proves that its content is
            // right. 45 dB allows a mean squared error of about 2, enough for rounding differences
            // between decoders.
            EXPECT_GE(psnr(visible(*p), ffmpegFrame(ref, 720, 576, 25 + i)), 45.0) << i;
        }
        // An index outside the clip gives null without leaving an error record, as the check on
        // the mark below confirms.
        EXPECT_EQ(m->getImage(25), nullptr);
        EXPECT_EQ(m->getImage(-1), nullptr);
        EXPECT_FALSE(mark.failed());
    }
}

TEST(MPEGSource, FrameRangesAndLists) {
    // Both ends of a frame range are included: 5 to 9 is five pictures.
    QKZ_MPEGYbrImgSrcHndle h = createMPEGYbrImgSrc(fixturePath("pic_mark25.m2v"), 5, 9);
    ASSERT_TRUE(h.isValid());
    QKZ_MPEGYbrImgSrc& m = *h.mpegSrc();
    ASSERT_EQ(m.getNumFrames(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(markerOf(*m.getImage(i)), 5 + i);
    // A last frame of 0 is a special value and not a reversed range. The ten pictures from 290 on
    // show that the stream ends at frame 299.
    m.setFrameRange(290, 0);  // to the end of the stream
    EXPECT_EQ(m.getNumFrames(), 10);
    EXPECT_EQ(markerOf(*m.getImage(9)), 299 % 1024);
    m.setFrameRange(9, 5);  // reversed: nothing
    EXPECT_EQ(m.getNumFrames(), 0);
    EXPECT_EQ(m.getImage(0), nullptr);

    // A frame list; count < 1 or no frames leaves it as it was.
    const int frames[] = {40, 3, 17};
    // The list is served in its own order, backward jumps included, and replaces the empty range
    // set before it.
    m.setFrameList(3, frames);
    ASSERT_EQ(m.getNumFrames(), 3);
    EXPECT_EQ(markerOf(*m.getImage(0)), 40);
    EXPECT_EQ(markerOf(*m.getImage(1)), 3);
    EXPECT_EQ(markerOf(*m.getImage(2)), 17);
    m.setFrameList(0, frames);
    m.setFrameList(2, nullptr);
    EXPECT_EQ(m.getNumFrames(), 3);
    EXPECT_EQ(markerOf(*m.getImage(2)), 17);
}

// Pictures pulled in order, shuffled and in coding order are the same bytes.
TEST(MPEGSource, OrderOfRequestsChangesNoPicture) {
    for (const char* name : {"pic_mark25.mpg", "pic_tex.m2v"}) {
        SCOPED_TRACE(name);
        std::vector<Bytes> inOrder;
        {
            // visible() copies the bytes at once, so the comparison does not depend on how long
            // the source keeps a returned picture.
            QKZ_MPEGYbrImgSrcHndle h = createMPEGYbrImgSrc(fixturePath(name), 0, 49);
            for (int i = 0; i < 50; ++i) inOrder.push_back(visible(*h.mpegSrc()->getImage(i)));
        }
        std::vector<int> shuffled(50), coding;
        for (int i = 0; i < 50; ++i) shuffled[i] = i;
        // The fixed seed repeats the same shuffle from run to run, so a failure can be reproduced.
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        for (int g = 0; g < 50; g += 3) {  // M = 3: the anchor, then the pictures before it
            // The last group is cut at frame 49: g = 48 gives anchor 49 and no pictures between.
            // The first groups give 0, 3, 1, 2, 6, 4, 5, and the order covers frames 0 to 49 once
            // each.
            const int anchor = std::min(g + 3, 49);
            if (g == 0) coding.push_back(0);
            if (anchor > g) {
                coding.push_back(anchor);
                for (int b = g + 1; b < anchor; ++b) coding.push_back(b);
            }
        }
        for (const std::vector<int>* order : {&shuffled, &coding}) {
            // A fresh source for each order keeps one order from profiting from pictures decoded
            // for the other.
            QKZ_MPEGYbrImgSrcHndle h = createMPEGYbrImgSrc(fixturePath(name), 0, 49);
            for (int i : *order) {
                QKZ_YbrImage* p = h.mpegSrc()->getImage(i);
                ASSERT_NE(p, nullptr) << i;
                EXPECT_TRUE(visible(*p) == inOrder[i]) << i;
            }
        }
    }
}

TEST(MPEGSource, DecodesEachPictureOnce) {
    QKZ_MPEGYbrImgSrcHndle h = createMPEGYbrImgSrc(fixturePath("pic_mark25.m2v"), 10, 109);
    QKZ_MPEGYbrImgSrc& m = *h.mpegSrc();
    ASSERT_NE(m.getImage(0), nullptr);
    const QKZ_VidBSDecoder& d = *m.getDecoder();
    // Read after the first picture, because finding the start of the range may walk through GOPs.
    // Reading straight on must not add another walk.
    const int walks = d.gopWalks();
    for (int i = 1; i < 100; ++i) ASSERT_NE(m.getImage(i), nullptr);
    EXPECT_EQ(d.gopWalks(), walks);
    // Pictures 10..109 need the coded pictures from the GOP holding 10 (from frame 0, whose
    // B pictures 10 and 11 need the GOP's anchors) to 109's: no more decodes than that.
    EXPECT_LE(d.picturesDecoded(), 112);
}

// The encoder's coding order (M = 3: 0, 3, 1, 2, 6, 4, 5, ...) over 60 frames reconstructs each
// coded picture once: the 60 pictures and the anchor after them that their last B pictures need.
TEST(MPEGSource, CodingOrderDecodesEachPictureOnce) {
    QKZ_MPEGYbrImgSrcHndle h = createMPEGYbrImgSrc(fixturePath("pic_mark25.m2v"), 0, 59);
    QKZ_MPEGYbrImgSrc& m = *h.mpegSrc();
    ASSERT_EQ(m.getNumFrames(), 60);
    std::vector<int> order = {0};
    for (int anchor = 3; anchor <= 60; anchor += 3) {
        // The requests stop at frame 59, while the stream's own anchor would be 60. The last group
        // therefore asks for 59 in the anchor's place.
        const int a = std::min(anchor, 59);
        order.push_back(a);
        for (int b = anchor - 2; b < a; ++b) order.push_back(b);
        if (a < anchor && a - 1 >= anchor - 2) order.push_back(a - 1);
    }
    std::vector<int> seen(60, 0);
    for (int i : order) {
        QKZ_YbrImage* p = m.getImage(i);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(markerOf(*p), i);
        ++seen[i];
    }
    // At anchor 60 the order gains 59, 58 and then 58 again, so the check is for at least one
    // request per frame. The repeated request must still fit within the decode limit below.
    for (int i = 0; i < 60; ++i) EXPECT_GE(seen[i], 1) << i;
    EXPECT_LE(m.getDecoder()->picturesDecoded(), 61);
}

TEST(MPEGSource, MissingFileLeavesRecords) {
    QKZ_ErrorMark mark;
    QKZ_MPEGYbrImgSrcHndle h = createMPEGYbrImgSrc("/nonexistent/none.mpg", 0, -1);
    EXPECT_TRUE(mark.failed());
    // A failed open still returns a valid handle to an empty source. Callers have to look at the
    // error records or the zero size, not at isValid().
    ASSERT_TRUE(h.isValid());
    EXPECT_EQ(h.mpegSrc()->getWidth(), 0);
    EXPECT_EQ(h.mpegSrc()->getHeight(), 0);
    EXPECT_EQ(h.mpegSrc()->getNumFrames(), 0);
    EXPECT_EQ(h.mpegSrc()->getImage(0), nullptr);
    h.mpegSrc()->addFilePattern("x");
    EXPECT_EQ(topMessage(qkzErrors()), "MPEGYbrImgSrc::addFilePattern() not implemented");
    mark.discard();
}

// ---- still images -------------------------------------------------------------------------

TEST(ImageSource, OneStillHeldOverAClip) {
    QKZ_ErrorMark mark;
    // The same factory call serves MPEG files and stills; isMPEG() tells which kind of source came
    // back.
    QKZ_FileYbrImgSrcHndle h = createFileYbrImgSrc(fixturePath("pic_still.jpg"), 0, -1);
    EXPECT_FALSE(mark.failed());  // the MPEG probe's records are gone
    ASSERT_TRUE(h.isValid());
    QKZ_FileYbrImgSrc& s = *h.fileSrc();
    EXPECT_FALSE(s.isMPEG());
    EXPECT_EQ(s.getWidth(), 640);
    EXPECT_EQ(s.getHeight(), 480);
    QKZ_TCFrameRate rate(25.0f, false);
    // The clip length sets the count, not the number of files: 4 seconds at 25 frames per second
    // hold the one still for 100 pictures.
    ASSERT_EQ(s.setSrcClip(TimeCode("00:00:00:00"), TimeCode("00:00:04:00"), &rate), 0);
    ASSERT_EQ(s.getNumFrames(), 100);
    Bytes bytes;
    for (int i = 0; i < 100; ++i) {
        QKZ_YbrImage* p = s.getImage(i);
        ASSERT_NE(p, nullptr) << i;
        // The flag belongs to the latest getImage() call. It stays true for pictures 0, 1 and 2,
        // not just for the first, and is false from picture 3 on.
        EXPECT_EQ(s.isNewImage(), i <= 2) << i;
        if (i == 0) bytes = visible(*p);
        // Samples pictures 0, 33, 66 and 99, which takes in both ends of the clip without copying
        // all 100.
        if (i % 33 == 0) {
            EXPECT_TRUE(visible(*p) == bytes) << i;
        }
    }
    EXPECT_EQ(s.getImage(100), nullptr);
    EXPECT_EQ(s.getImage(-1), nullptr);
    EXPECT_FALSE(mark.failed());
}

TEST(ImageSource, CorruptSlideShowsThePreviousOne) {
    // A printf-style name followed by the first and last number, here 001 to 005, which gives five
    // slides.
    const std::string pattern = fixtureDir() + "/pic_slide%03d.jpg,1,5";
    QKZ_ErrorMark mark;
    // Errors and warnings have separate stacks, each with its own mark. The corrupt slide must
    // show up on the warning stack and leave the error stack alone.
    QKZ_ErrorMark warnings(qkzWarnings());
    QKZ_ImageYbrImgSrcHndle h = createImageYbrImgSrc(pattern, 0, -1);
    ASSERT_TRUE(h.isValid());
    QKZ_ImageYbrImgSrc& s = *h.imageSrc();
    ASSERT_EQ(s.getNumFrames(), 5);
    std::vector<Bytes> pictures;
    for (int i = 0; i < 5; ++i) {
        QKZ_YbrImage* p = s.getImage(i);
        ASSERT_NE(p, nullptr) << i;
        pictures.push_back(visible(*p));
    }
    // Index 2 is file 003, the corrupt one, and repeats file 002. Index 3 must differ again, which
    // shows that the source goes on to the next readable slide.
    EXPECT_TRUE(pictures[2] == pictures[1]);
    EXPECT_FALSE(pictures[3] == pictures[1]);
    EXPECT_EQ(s.getFailures(), 1);
    EXPECT_FALSE(mark.failed());
    ASSERT_TRUE(warnings.failed());
    EXPECT_EQ(topMessage(qkzWarnings()), "Image file " + fixtureDir() +
                                               "/pic_slide003.jpg could not be read; the previous picture is shown "
                                               "in its place.");
    warnings.discard();
}

TEST(ImageSource, Messages) {
    {
        QKZ_ErrorMark mark;
        QKZ_ImageYbrImgSrcHndle h = createImageYbrImgSrc("/nonexistent/none.xyz", 0, -1);
        ASSERT_TRUE(mark.failed());
        EXPECT_EQ(topMessage(qkzErrors()), "Can't find reader to read in image file /nonexistent/none.xyz");
        // The handle can still be used after the failure: the source reports width 0 and no
        // pictures.
        EXPECT_EQ(h.imageSrc()->getWidth(), 0);
        EXPECT_EQ(h.imageSrc()->getImage(0), nullptr);
        mark.discard();
    }
    {
        QKZ_ImageYbrImgSrcHndle h = createImageYbrImgSrc(fixturePath("pic_still.bmp"), 0, -1);
        EXPECT_EQ(h.imageSrc()->getWidth(), 300);
        // Set after the still is opened, so it covers what setSrcClip() records and not the
        // opening.
        QKZ_ErrorMark mark;
        // A clip in time codes can't be turned into a frame count without a rate. The call returns
        // -1 and leaves the count at the 1 it had before.
        EXPECT_EQ(h.imageSrc()->setSrcClip(TimeCode("00:00:00:00"), TimeCode("00:00:01:00"), nullptr), -1);
        ASSERT_TRUE(mark.failed());
        EXPECT_EQ(topMessage(qkzErrors()), "Must provide a TimeCode Conversion frame rate to Image source.");
        EXPECT_EQ(h.imageSrc()->getNumFrames(), 1);
        mark.discard();
    }
    {
        // Text named .jpg: the reader's own message, no picture.
        QKZ_ErrorMark mark;
        QKZ_FileYbrImgSrcHndle h = createFileYbrImgSrc(fixturePath("pic_text.jpg"), 0, -1);
        ASSERT_TRUE(h.isValid());
        // A file that is not MPEG ends up as an image source even when the image reader then
        // rejects it. Unlike the readable still, this one leaves its error record behind.
        EXPECT_FALSE(h.fileSrc()->isMPEG());
        EXPECT_EQ(h.fileSrc()->getImage(0), nullptr);
        EXPECT_TRUE(mark.failed());
        mark.discard();
    }
}

}  // namespace
