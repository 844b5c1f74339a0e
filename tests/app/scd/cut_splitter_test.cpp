// The cut detector's votes and confirmation, on a probe whose counts and DC images the test
// sets, and the common split loop around it.
#include "FakeSources.h"
#include "app/scd/CutSplitter.h"
#include "app/scd/Splitter.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

using namespace vantro::test::scd;

namespace {

// Prediction counts and DC images by frame (4x4 blocks).
class FakeProbe : public QKZ_Probe {
public:
    FakeProbe() : QKZ_Probe(nullptr, 32, 32, true) {}
    const int32_t* getFrame(int32_t frame) override {
        auto it = images.find(frame);
        if (it == images.end()) return nullptr;
        int32_t* entry = getCache()->find(frame);
        if (!entry) entry = getCache()->allocate(frame);
        if (!entry) return nullptr;
        std::copy(it->second.begin(), it->second.end(), entry);
        return entry;
    }
    void countPredictions(int32_t frame, int32_t& forward, int32_t& backward) override {
        auto it = votes.find(frame);
        forward = it == votes.end() ? 0 : it->second.first;
        backward = it == votes.end() ? 0 : it->second.second;
    }
    std::map<int, std::pair<int, int>> votes;
    std::map<int, std::vector<int32_t>> images;
};

std::vector<int32_t> scene(int seed) {
    std::vector<int32_t> v(16);
    for (int i = 0; i < 16; ++i) v[size_t(i)] = 16 + (i * 37 + seed * 101) % 200;
    return v;
}

const QKZ_Picture& picture(int type) {
    static QKZ_Picture pictures[5];
    pictures[type].picture_coding_type = type;
    return pictures[type];
}

struct Group {
    std::vector<std::pair<int, int>> votes;  // (forward, backward) of the B pictures after frame 0
    int closing = QKZ_PICTURE_P;
};

// Frames 0 (I), the group's B pictures, then the closing reference; frames from `change` on
// show another scene unless `sameScene`.
QKZ_Clip runGroup(const Group& g, float sensitivity, bool sameScene = false, int change = 1) {
    FakeProbe probe;
    const int n = static_cast<int>(g.votes.size());
    QKZ_Clip clip(0, 100);
    QKZ_CutSplitter cut;
    cut.setSensitivity(sensitivity);
    probe.images[0] = scene(1);
    for (int f = 1; f <= n + 2; ++f) probe.images[f] = sameScene || f < change ? scene(1) : scene(2);
    for (int i = 0; i < n; ++i) probe.votes[1 + i] = g.votes[size_t(i)];
    cut.start(&clip, nullptr, &probe);
    cut.reset();
    cut.test(picture(QKZ_PICTURE_I), 0);
    for (int i = 0; i < n; ++i) cut.test(picture(QKZ_PICTURE_B), 1 + i);
    cut.test(picture(g.closing), n + 1);
    cut.finish();
    return clip;
}

}  // namespace

TEST(CutSplitter, VotesPlaceTheCut) {
    struct Case {
        const char* what;
        Group group;
        float sensitivity;
        int cutAt;  // -1: none
        float weight;
    };
    const Case kCases[] = {
        {"forward votes: the cut is just before the reference", {{{300, 20}, {310, 10}}}, 0.5f, 3, 300.0f / 310.0f},
        {"backward votes: just after the previous reference", {{{20, 300}, {10, 310}}}, 0.5f, 1, 300.0f / 310.0f},
        {"votes turning inside the group: between the B pictures", {{{300, 20}, {20, 300}}}, 0.5f, 2, 280.0f / 300.0f},
        {"no clear switch: nothing", {{{200, 190}, {190, 200}}}, 0.5f, -1, 0.0f},
        {"sensitivity 0: no vote can pass", {{{300, 20}, {310, 10}}}, 0.0f, -1, 0.0f},
        {"an I picture after a reference closing a weak group", {{{200, 190}, {190, 200}}, QKZ_PICTURE_I}, 0.5f, -1, 0.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const QKZ_Clip clip = runGroup(c.group, c.sensitivity, false, c.cutAt < 0 ? 1 : c.cutAt);
        if (c.cutAt < 0) {
            EXPECT_EQ(clip.countTransitions(QKZ_SEGMENT_ANY), 0);
            continue;
        }
        ASSERT_EQ(clip.countTransitions(QKZ_SEGMENT_CUT), 1);
        const QKZ_Transition* t = clip.getTransition(0, QKZ_SEGMENT_CUT);
        EXPECT_EQ(t->start, c.cutAt - 1);
        EXPECT_EQ(t->end, c.cutAt);
        EXPECT_NEAR(t->weight, c.weight, 1e-4);
    }
    // The written line of the first case.
    QKZ_Clip clip = runGroup({{{300, 20}, {310, 10}}}, 0.5f, false, 3);
    QKZ_Transition t(120, 121, QKZ_SEGMENT_CUT, clip.getTransition(0, QKZ_SEGMENT_ANY)->weight);
    std::ostringstream line;
    t.write(line);
    EXPECT_EQ(line.str(), "TRANSITION   120-  121: 0.9677, CUT");
}

TEST(CutSplitter, ConfirmationRejectsTheSameScene) {
    // D = 0 between identical frames: rejected.
    EXPECT_EQ(runGroup({{{300, 20}, {310, 10}}}, 0.5f, true).countTransitions(QKZ_SEGMENT_ANY), 0);
    // An I picture right after a reference (no B pictures) is a candidate of its own.
    EXPECT_EQ(runGroup({{}, QKZ_PICTURE_I}, 0.5f).countTransitions(QKZ_SEGMENT_CUT), 1);
    EXPECT_EQ(runGroup({{}, QKZ_PICTURE_I}, 0.5f, true).countTransitions(QKZ_SEGMENT_CUT), 0);
    EXPECT_EQ(runGroup({{}, QKZ_PICTURE_P}, 0.5f).countTransitions(QKZ_SEGMENT_CUT), 0);
}

// Flat frames: two of one level are the same picture; a flat frame against anything else
// (black to a picture, black to white) is a change that stays.
TEST(CutSplitter, FlatFramesFollowTheFlatFrameRule) {
    struct Case {
        const char* what;
        std::vector<int32_t> before, after;
        bool rejected;
    };
    const std::vector<int32_t> black(16, 16), white(16, 235), grey(16, 30);
    const Case kCases[] = {
        {"black to black", black, black, true},
        {"black to a darker grey", black, grey, false},
        {"black to white", black, white, false},
        {"black to a picture", black, scene(3), false},
        {"a picture to black", scene(3), black, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        FakeProbe probe;
        QKZ_Clip clip(0, 100);
        QKZ_CutSplitter cut;
        cut.start(&clip, nullptr, &probe);
        probe.images[9] = c.before;
        probe.images[10] = c.after;
        probe.images[11] = c.after;
        EXPECT_EQ(cut.isFalseCut(10, 0.9f), c.rejected);
        // The pins it took are given back.
        for (int i = 0; i < probe.getCache()->getCapacity(); ++i) EXPECT_EQ(probe.getCache()->pinCountAt(i), 0);
    }
    FakeProbe empty;
    QKZ_Clip clip(0, 100);
    QKZ_CutSplitter cut;
    cut.start(&clip, nullptr, &empty);
    EXPECT_FALSE(cut.isFalseCut(10, 0.9f));  // no images: kept
    EXPECT_FALSE(cut.isFalseCut(0, 0.9f));
    EXPECT_FALSE(cut.isFalseCut(10, 1.5f));
}

namespace {

// A splitter that counts its calls and finds what the test asks for, over a fake decoder.
class CountingSplitter : public QKZ_Splitter {
public:
    void start(QKZ_Clip* c, QKZ_VidBSDecoder* d, QKZ_Probe* p) override {
        QKZ_Splitter::start(c, d, p);
        calls += "S";
    }
    void reset() override { calls += "R"; }
    void test(const QKZ_Picture&, int32_t frame) override {
        calls += "T";
        tested.push_back(frame);
        if (findAt.count(frame)) clip->addEvent(frame, frame, QKZ_SEGMENT_NTH, 1.0f);
    }
    void finish() override { calls += "F"; }
    std::string calls;
    std::vector<int> tested;
    std::set<int> findAt;
};

std::unique_ptr<FakeDecoder> decoderOf(int frames, std::set<int> missing = {}) {
    auto d = FakeDecoder::make();
    for (int f = 0; f < frames; ++f) {
        if (!missing.count(f)) d->add(f, std::make_unique<HandPicture>(16, 16, QKZ_PICTURE_I));
    }
    return d;
}

int32_t record(void* arg, int32_t percent) {
    auto* seen = static_cast<std::vector<std::pair<int, int>>*>(arg);
    seen->emplace_back(0, percent);
    return 0;
}

}  // namespace

TEST(SplitLoop, CallsProgressFindsAndBadFrames) {
    auto decoder = decoderOf(30, {13, 15});
    {
        CountingSplitter s;
        QKZ_Clip clip(10, 20);
        std::vector<std::pair<int, int>> seen;
        qkzErrors().truncate(0);
        s.split(clip, decoder.get(), record, &seen, 3);
        EXPECT_EQ(s.tested, (std::vector<int>{10, 11, 12, 14, 16, 17, 18, 19}));
        EXPECT_EQ(s.calls.substr(0, 2), "SR");
        EXPECT_EQ(s.calls.back(), 'F');
        EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 20}, {0, 80}}));  // 15 is a bad frame
        EXPECT_EQ(clip.countEvents(QKZ_SEGMENT_BAD), 2);
        const auto records = qkzErrors().threadStack();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "MPEG contains bad frames 13 15");
        EXPECT_EQ(records[0].className, "Splitter");
        EXPECT_EQ(records[0].operation, "split");
        qkzErrors().truncate(0);
    }
    {
        // A clip whose end is its start tests nothing.
        CountingSplitter s;
        QKZ_Clip clip(10, 10);
        s.split(clip, decoder.get(), nullptr, nullptr, 1);
        EXPECT_EQ(s.calls, "SRF");
    }
    {
        // Find first only: the bad frame 13 is a find, so the loop stops after testing 14.
        CountingSplitter s;
        s.findFirstOnly = true;
        QKZ_Clip clip(10, 29);
        s.split(clip, decoder.get(), nullptr, nullptr, 1);
        EXPECT_EQ(s.tested.back(), 14);
        qkzErrors().truncate(0);
    }
    {
        // Max finds 2: the loop stops once a third find is in the clip.
        CountingSplitter s;
        s.maxFinds = 2;
        s.findAt = {20, 22, 24, 26};
        QKZ_Clip clip(16, 29);
        s.split(clip, decoder.get(), nullptr, nullptr, 1);
        EXPECT_EQ(s.tested.back(), 24);
        EXPECT_EQ(clip.countEvents(QKZ_SEGMENT_ANY), 3);
    }
}

TEST(SplitLoop, TheEleventhBadFrameEndsTheLoop) {
    std::set<int> missing;
    for (int f = 5; f < 25; ++f) missing.insert(f);
    auto decoder = decoderOf(40, missing);
    for (int limit : {10, -1}) {
        CountingSplitter s;
        s.maxBadFrames = limit;
        QKZ_Clip clip(0, 39);
        qkzErrors().truncate(0);
        s.split(clip, decoder.get(), nullptr, nullptr, 1);
        const auto records = qkzErrors().threadStack();
        ASSERT_EQ(records.size(), 1u);
        if (limit == 10) {
            EXPECT_EQ(records[0].message, "MPEG contains bad frames 5 6 7 8 9 10 11 12 13 14 15 ... ");
            EXPECT_EQ(s.tested, (std::vector<int>{0, 1, 2, 3, 4}));
        } else {
            EXPECT_EQ(s.tested.size(), 19u);  // 0-4 and 25-38: the clip's last frame is not tested
        }
        qkzErrors().truncate(0);
    }
}
