// The navigator factory's choices and refusals, and the counted handles.
#include "decode/mpeg/navigate/navigator_support.h"

#include <array>

#include <functional>

using namespace nav_test;

namespace {

class NavFactory : public NavTest {};

// An input that is not a file (a pipe or UDP source) over the bytes of a file.
class NotAFile : public QKZ_BufferFiller {
public:
    // Owns a file filler and forwards to it everything except clone() and isFile(), so a refusal
    // can only come from the answer to isFile() and not from the bytes.
    explicit NotAFile(const std::string& name) : in_(new QKZ_FileFiller(name, 0)) {}
    ~NotAFile() override { delete in_; }
    // The clone wraps a new filler over the same name, so it also denies being a file, and the two
    // never delete the same object.
    std::unique_ptr<QKZ_BufferFiller> clone() override { return std::make_unique<NotAFile>(in_->name()); }
    std::string name() override { return in_->name(); }
    bool isFile() override { return false; }
    int64_t& fileSize(bool dataEnd) override { return in_->fileSize(dataEnd); }
    bool eof() override { return in_->eof(); }
    int getPosition(int64_t& position) override { return in_->getPosition(position); }
    int rawSeek(int64_t offset) override { return in_->rawSeek(offset); }
    int getByte() override { return in_->getByte(); }
    int ungetByte(int byte) override { return in_->ungetByte(byte); }
    int read(void* dst, int n) override { return in_->read(dst, n); }

private:
    QKZ_BufferFiller* in_;
};

// Checks the answers of a navigator that has nothing to navigate: null locations and pointers,
// zero times and duration, and -1 for frame numbers, since 0 would be a real frame. The handle
// must be valid, because its navigator is called directly.
void expectNothing(QKZ_NavigatorHndle& h) {
    QKZ_Navigator* n = h.getNavigator();
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->getSequenceLocation(0).isNull());
    EXPECT_TRUE(n->getGOPLocation(0).isNull());
    EXPECT_TRUE(n->getPictureLocation(0).isNull());
    EXPECT_TRUE(n->getPictureLocationByPTS(QKZ_TimeStamp(0)).isNull());
    EXPECT_EQ(n->getSequence(0), nullptr);
    EXPECT_EQ(n->getGOPPtr(0), nullptr);
    EXPECT_EQ(n->getScannedGOP(0), nullptr);
    EXPECT_EQ(n->getGOPFrameAtOffset(100), -1);
    EXPECT_EQ(n->getFrameAtOffset(100), -1);
    EXPECT_EQ(n->getFirstPTS().ticks, 0);
    EXPECT_EQ(n->getLastPTS().ticks, 0);
    EXPECT_EQ(n->getDuration(), 0.0);
    EXPECT_EQ(n->getLastFrame(), -1);
    EXPECT_TRUE(n->getAudioLocationForFrame(5).isNull());
    EXPECT_TRUE(h.getAudioLocation(QKZ_TimeStamp(1000)).isNull());
}

}  // namespace

TEST_F(NavFactory, WithoutStreams) {
    // Without streams the mode has no effect. Even 3, which is refused when there is a stream,
    // gives a valid navigator here.
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        Pushed pushed;
        QKZ_NavigatorHndle h = QKZ_Navigator::getNavigatorHndle(nullptr, nullptr, mode);
        EXPECT_TRUE(h.isValid());
        EXPECT_EQ(h.getKind(), QKZ_NAV_ANY);
        EXPECT_TRUE(pushed.errors().empty());
        expectNothing(h);
        QKZ_NavigatorHndle a = QKZ_Navigator::getAudNavigatorHndle(nullptr, mode);
        EXPECT_TRUE(a.isValid());
        EXPECT_EQ(a.getKind(), QKZ_NAV_ANY);
    }
    EXPECT_STREQ(navigatorKindName(QKZ_NAV_ANY), "Any");
    EXPECT_STREQ(navigatorKindName(QKZ_NAV_INDEX), "Index");
    EXPECT_STREQ(navigatorKindName(QKZ_NAV_HOT), "Hot");
    EXPECT_STREQ(navigatorKindName(QKZ_NAV_GOP), "Gop");
}

// Mode 0 chooses by itself, 1 asks for the index navigator and 2 for the one that works without an
// index file. Other values give an invalid handle and push no error.
TEST_F(NavFactory, ModesAndRefusals) {
    const std::string es = copyFixture("vb_es.m2v");
    const std::string ps = copyFixture("vb_ps.mpg");
    const std::string audio = vantro::test::fixturePath("vb_audio.mp2");
    const std::string noGOP = vantro::test::fixturePath("nav_nogop.m2v");
    const std::string oneGOP = vantro::test::fixturePath("nav_gop1.m2v");
    // Byte 7 of the sequence header holds the aspect ratio code in its upper four bits and the
    // frame rate code in its lower four. Only the lower half is replaced, so 0x13 would become
    // 0x19. The legal codes for the frame rate end at 8.
    Bytes badRate = makeES({{{1, 0}, {2, 1}}});
    badRate[7] = uint8_t((badRate[7] & 0xF0) | 9);
    const std::string rate9 = writeSource("rate9.m1v", badRate);
    // Follows the path directly in the message, hence the leading space.
    const std::string proper = " does not contain proper MPEG video.";

    // One call of the factory and what must come of it. The errors are listed in the order they
    // are pushed, and an empty list means that none may appear, even where the handle is invalid.
    struct Case {
        std::string what, path;
        int mode;
        bool valid;
        QKZ_NavigatorKind kind;
        // Per record: the message's start and end, the detail's start and end.
        std::vector<std::array<std::string, 4>> errors;
    } cases[] = {
        {"es automatic", es, 0, true, QKZ_NAV_INDEX, {}},
        {"es index", es, 1, true, QKZ_NAV_INDEX, {}},
        {"es hot", es, 2, false, QKZ_NAV_ANY, {{"Cannot use HotNav on non-systems streams.", "", "", ""}}},
        {"es mode 3", es, 3, false, QKZ_NAV_ANY, {}},
        {"es mode -1", es, -1, false, QKZ_NAV_ANY, {}},
        // Without an index file a systems stream is navigated by its time stamps.
        {"ps automatic", ps, 0, true, QKZ_NAV_HOT, {}},
        {"ps index", ps, 1, true, QKZ_NAV_INDEX, {}},
        {"ps automatic with index", ps, 0, true, QKZ_NAV_INDEX, {}},
        {"ps hot", ps, 2, true, QKZ_NAV_HOT, {}},
        {"audio as video", audio, 0, false, QKZ_NAV_ANY, {{audio + proper, "", "", ""}}},
        {"no GOP header",
         noGOP,
         0,
         false,
         QKZ_NAV_ANY,
         {{"No GOP header in " + noGOP + ": streams without group-of-pictures headers are not supported.", "", "", ""},
          {noGOP + proper, "", "", ""}}},
        {"first GOP header only",
         oneGOP,
         0,
         false,
         QKZ_NAV_ANY,
         {{"Missing GOP header in " + oneGOP + ": streams without group-of-pictures headers are not supported.", "",
           "temporal_reference ", " repeats in the GOP at frame 0."}}},
        {"illegal frame rate",
         rate9,
         1,
         false,
         QKZ_NAV_ANY,
         {{rate9 + proper, "", "Frame rate code 9 is not a legal frame rate.", ""}}},
    };
    // The order of the cases matters. The program stream is first opened automatically while it
    // has no index, then mode 1 builds one, and the next automatic call finds it and changes from
    // HOT to INDEX. Moving or dropping the mode 1 case breaks the one after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QKZ_VidRdBS bs(c.path, QKZ_STREAM_VIDEO);
        Pushed pushed;
        QKZ_NavigatorHndle h = QKZ_Navigator::getVidNavigatorHndle(&bs, c.mode);
        EXPECT_EQ(h.isValid(), c.valid);
        EXPECT_EQ(h.getKind(), c.kind);
        if (!c.valid) {
            // An invalid handle must give null and not a navigator whose setup stopped halfway.
            EXPECT_EQ(h.getNavigator(), nullptr);
        }
        std::vector<QKZ_ErrorRecord> errors = pushed.errors();
        if (c.what == "audio as video") {
            // The navigator's own stream is refused the way the caller's was, then the navigator.
            ASSERT_FALSE(errors.empty());
            // Only the last record, the navigator's own, is compared with the table.
            errors.erase(errors.begin(), errors.end() - 1);
        }
        // Compares the start and the end of a text and leaves the middle open, so the number after
        // "temporal_reference " need not be known. The length test comes first and keeps the start
        // and the end from matching the same characters twice.
        auto framed = [](const std::string& text, const std::string& start, const std::string& end) {
            return text.size() >= start.size() + end.size() && text.compare(0, start.size(), start) == 0 &&
                   text.compare(text.size() - end.size(), end.size(), end) == 0;
        };
        // Must be fatal: the loop below indexes the expected list by the actual one, and the later
        // checks read errors[0] and errors.back().
        ASSERT_EQ(errors.size(), c.errors.size());
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_TRUE(framed(errors[i].message, c.errors[i][0], c.errors[i][1])) << errors[i].message;
            EXPECT_TRUE(framed(errors[i].detail, c.errors[i][2], c.errors[i][3])) << errors[i].detail;
        }
        if (c.what == "es hot") {
            // This refusal comes from the factory itself, before any navigator class has a say, so
            // the record carries the factory's name.
            EXPECT_EQ(errors[0].className, "Navigator");
            EXPECT_EQ(errors[0].operation, "getNavigatorHndle");
        }
        if (c.what == "no GOP header" || c.what == "illegal frame rate") {
            // The last record is the one to look at, because a stream without GOP headers pushes
            // two and the navigator's comes after the one naming the cause.
            EXPECT_EQ(errors.back().className, "VidNavigator");
            EXPECT_EQ(errors.back().operation, "init");
        }
        if (c.what == "first GOP header only") {
            EXPECT_EQ(errors[0].className, "IndexNavigator");
            EXPECT_EQ(errors[0].operation, "buildIndex");
            // Nothing is saved for a stream numbered wrongly.
            EXPECT_FALSE(QKZ_IndexNavigator::findIndexFile(c.path, indexDir));
        }
    }
    // Every call builds a navigator of its own.
    QKZ_VidRdBS bs(es, QKZ_STREAM_VIDEO);
    QKZ_NavigatorHndle a = QKZ_Navigator::getVidNavigatorHndle(&bs, 0);
    QKZ_NavigatorHndle b = QKZ_Navigator::getVidNavigatorHndle(&bs, 0);
    EXPECT_FALSE(a.equals(b));
    // Equality goes by the navigator held, so a handle equals itself while two handles from the
    // same stream and mode do not match.
    EXPECT_TRUE(a.equals(a));
}

TEST_F(NavFactory, InputThatIsNotAFile) {
    // The filler lives on the stack and the stream only gets its address. It is declared first so
    // that it is still there when the stream is destroyed.
    NotAFile filler(vantro::test::fixturePath("vb_es.m2v"));
    QKZ_VidRdBS bs(&filler, QKZ_STREAM_VIDEO);
    Pushed pushed;
    QKZ_NavigatorHndle h = QKZ_Navigator::getVidNavigatorHndle(&bs, 1);
    EXPECT_FALSE(h.isValid());
    // Exactly one record is allowed: the navigator's refusal must not be followed by a general one
    // about improper video.
    ASSERT_EQ(pushed.errors().size(), 1u);
    EXPECT_EQ(pushed.errors()[0].message, "Cannot navigate STREAM based input yet.");
    EXPECT_EQ(pushed.errors()[0].className, "IndexNavigator");
    EXPECT_EQ(pushed.errors()[0].operation, "openIndex");
}

// The navigator without index file needs a file too, in both modes that build it.
TEST_F(NavFactory, SystemsInputThatIsNotAFile) {
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        // A new filler for each mode, so the second round does not start from the position where
        // the first one stopped reading.
        NotAFile filler(vantro::test::fixturePath("vb_ps.mpg"));
        QKZ_VidRdBS bs(&filler, QKZ_STREAM_VIDEO);
        Pushed pushed;
        QKZ_NavigatorHndle h = QKZ_Navigator::getVidNavigatorHndle(&bs, mode);
        EXPECT_FALSE(h.isValid());
        ASSERT_EQ(pushed.errors().size(), 1u);
        EXPECT_EQ(pushed.errors()[0].message, "Cannot navigate STREAM based input yet.");
        EXPECT_EQ(pushed.errors()[0].className, "HotNavigator");
        EXPECT_EQ(pushed.errors()[0].operation, "init");
    }
}

// ---- handles ----

namespace {

// Counts the destructor calls of both classes below. It is shared by all cases and must be set
// back to 0 before each.
int deleted = 0;

// A navigator with both a video and an audio side and no stream, which makes its deletion visible.
class Counted : public QKZ_CAudOnlyNavigator {
public:
    Counted() : QKZ_CAudOnlyNavigator(nullptr) {}
    ~Counted() override { ++deleted; }
};

// The same for a navigator with an audio side only. A handle that takes it has no video navigator
// to offer.
class CountedAudio : public QKZ_AudNavigator {
public:
    CountedAudio() : QKZ_AudNavigator(nullptr) {}
    ~CountedAudio() override { ++deleted; }
};

}  // namespace

// Each case makes its handles inside a function, so all of them are gone when it returns. The
// expected deletions equal the navigators the case creates: fewer would mean a leak, more a second
// deletion of the same object.
TEST(NavHandles, SharingAndDeletion) {
    struct Case {
        const char* what;
        std::function<void()> run;
        int deletions;
    };
    const std::vector<Case> cases = {
        {"copies",
         [] {
             QKZ_NavigatorHndle a(new Counted, QKZ_NAV_INDEX);
             QKZ_NavigatorHndle b(a);
             QKZ_NavigatorHndle c = b;
             EXPECT_EQ(a.useCount(), 3);
             EXPECT_TRUE(a.equals(c));
             EXPECT_EQ(c.getKind(), QKZ_NAV_INDEX);
         },
         1},
        {"assignment",
         [] {
             QKZ_NavigatorHndle a(new Counted, QKZ_NAV_INDEX);
             QKZ_NavigatorHndle b(new Counted, QKZ_NAV_HOT);
             // The first navigator loses its only handle and must be deleted at once, not at the
             // end of the scope. The second one now has two handles.
             a = b;
             EXPECT_EQ(deleted, 1);
             EXPECT_EQ(a.useCount(), 2);
             EXPECT_EQ(a.getKind(), QKZ_NAV_HOT);
             EXPECT_TRUE(a.equals(b));
         },
         2},
        {"assignment to itself and to a copy of itself",
         [] {
             QKZ_NavigatorHndle a(new Counted, QKZ_NAV_INDEX);
             QKZ_NavigatorHndle& same = a;
             // Both sides are the same handle and the count is 1. An assignment that released the
             // old navigator before taking the new one would delete it here.
             a = same;
             QKZ_NavigatorHndle b(a);
             // Now two different handles share one navigator, so a comparison of handle addresses
             // alone would not notice that nothing changes. The count must stay at 2 both ways.
             a = b;
             b = a;
             EXPECT_EQ(a.useCount(), 2);
             EXPECT_EQ(deleted, 0);
         },
         1},
        {"views outlive the combined handle",
         [] {
             // Both views are declared outside the block so that they remain when the combined
             // handle ends. The count then falls from 3 to 2 and nothing is deleted.
             QKZ_VidNavHndle v;
             QKZ_AudNavHndle au;
             {
                 QKZ_NavigatorHndle c(new Counted, QKZ_NAV_INDEX);
                 v = c;
                 au = c;
                 EXPECT_EQ(c.useCount(), 3);
                 EXPECT_EQ(v.getVidNavigator(), c.getVidNavigator());
                 EXPECT_EQ(au.getAudNavigator(), c.getAudNavigator());
                 EXPECT_EQ(v.getKind(), QKZ_NAV_INDEX);
             }
             EXPECT_EQ(deleted, 0);
             EXPECT_TRUE(v.isValid());
             // Assigning an empty handle releases the navigator, which leaves the audio view as
             // its only holder.
             v = QKZ_VidNavHndle();
             EXPECT_EQ(deleted, 0);
             EXPECT_EQ(au.useCount(), 1);
             au = QKZ_AudNavHndle();  // the audio view's release
             EXPECT_EQ(deleted, 1);
             EXPECT_FALSE(au.isValid());
         },
         1},
        {"a view copied from a view",
         [] {
             QKZ_NavigatorHndle c(new Counted, QKZ_NAV_INDEX);
             QKZ_VidNavHndle v(c);
             QKZ_VidNavHndle w(v);
             // With the combined handle and the first view released, the view copied from that
             // view must keep the navigator alive by itself.
             c = QKZ_NavigatorHndle();
             v = QKZ_VidNavHndle();
             EXPECT_EQ(deleted, 0);
             EXPECT_EQ(w.useCount(), 1);
         },
         1},
        {"assignment through a base reference leaves no stale view",
         [] {
             QKZ_NavigatorHndle c(new Counted, QKZ_NAV_INDEX);
             QKZ_NavigatorHndle other(new Counted, QKZ_NAV_HOT);
             QKZ_VidNavHndle v(other);
             QKZ_VidNavHndle& base = c;
             // The assignment sees only the video base of c, yet the audio side and the kind must
             // follow. The count of 3 is made up of other, v and c, and the navigator c held
             // before is deleted.
             base = v;
             EXPECT_EQ(deleted, 1);
             EXPECT_EQ(c.getNavigator(), other.getNavigator());
             EXPECT_EQ(c.getAudNavigator(), other.getAudNavigator());
             EXPECT_EQ(c.getKind(), QKZ_NAV_HOT);
             EXPECT_EQ(c.useCount(), 3);
             QKZ_AudNavHndle lone(new CountedAudio);
             QKZ_AudNavHndle& audioBase = c;
             // The new navigator has no video side, so the video pointers of c must become null
             // and not go on pointing at the navigator just released. c stays valid through its
             // audio side alone.
             audioBase = lone;
             EXPECT_EQ(c.getNavigator(), nullptr);
             EXPECT_EQ(c.getVidNavigator(), nullptr);
             EXPECT_EQ(c.getAudNavigator(), lone.getAudNavigator());
             EXPECT_TRUE(c.isValid());
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count is global, so deletions of the case before would otherwise be added to this
        // one.
        deleted = 0;
        c.run();
        EXPECT_EQ(deleted, c.deletions);
    }
}

TEST(NavHandles, EmptyAndAudioOnly) {
    QKZ_VidNavHndle v1, v2;
    QKZ_AudNavHndle a1, a2;
    QKZ_NavigatorHndle n1, n2;
    EXPECT_FALSE(v1.isValid());
    EXPECT_FALSE(a1.isValid());
    EXPECT_FALSE(n1.isValid());
    // Two empty handles do not count as equal, although both hold nothing: equality needs a
    // navigator on both sides.
    EXPECT_FALSE(v1.equals(v2));
    EXPECT_FALSE(a1.equals(a2));
    EXPECT_FALSE(n1.equals(n2));
    EXPECT_TRUE(n1.getAudioLocation(QKZ_TimeStamp(0)).isNull());
    // Assigning empty to empty must not start a count, so the use count stays 0.
    n1 = n2;
    EXPECT_EQ(n1.useCount(), 0);

    QKZ_NavigatorHndle any = QKZ_Navigator::getNavigatorHndle(nullptr, nullptr, 0);
    EXPECT_TRUE(any.isValid());
    // The navigator made without streams has both sides, so an audio and a video view can each be
    // taken from the combined handle.
    QKZ_AudNavHndle audio(any);
    EXPECT_TRUE(audio.isValid());
    EXPECT_FALSE(QKZ_VidNavHndle(any).getVidNavigator() == nullptr);

    Pushed pushed;
    // A missing stream is no error here. The handle is valid, and its navigator answers requests
    // with a null location.
    QKZ_AudNavHndle lone = QKZ_AudNavHndle::create(nullptr);
    EXPECT_TRUE(lone.isValid());
    EXPECT_TRUE(pushed.errors().empty());
    EXPECT_TRUE(lone->getAudioLocation(QKZ_TimeStamp(0)).isNull());
}

// Time codes count from the first GOP header's: pic_mark25 starts at 10:00:00:00 at 25 frames/s.
TEST(NavRelativeFrame, CountsFromTheFirstGOPTimeCode) {
    const std::string path = vantro::test::fixturePath("pic_mark25.mpg");
    QKZ_VidRdBS bs(path.c_str(), QKZ_STREAM_VIDEO);
    QKZ_NavigatorHndle h = QKZ_Navigator::getVidNavigatorHndle(&bs, 0);
    ASSERT_TRUE(h.isValid());
    // At 25 frames per second, 10:00:04:00 is 4 * 25 = 100 frames after the start, and 10:00:10:07
    // is 10 * 25 + 7 = 257. The last time code lies one frame before the start, so its -1 is a
    // real distance and not a sign of failure.
    const struct {
        const char* text;
        int frame;
    } cases[] = {{"10:00:00:00", 0}, {"10:00:04:00", 100}, {"10:00:10:07", 257}, {"09:59:59:24", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(h.relativeFrame(TimeCode(c.text)), c.frame);
    }
    // An empty handle has no first time code to count from and answers 0 for a time code that
    // gives 100 above.
    EXPECT_EQ(QKZ_NavigatorHndle().relativeFrame(TimeCode("10:00:04:00")), 0);
}
