// The list: analysis, record time line, bit-rate policies, aliases, the facts cache and the
// joinability checks over real files.
#include "edit/edl/EDL.h"

#include "edit/edl/facts_support.h"
#include "kernel/Filler.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vantro::test;

namespace {

QKZ_TCFrameRate rate25() { return QKZ_TCFrameRate(25.0f, false); }

std::string ee(const char* name) { return fixturePath(name); }

// Gives null for a file that is not MPEG, so the unchecked cast is made only where isMpeg() allows
// it. The result points into the given facts and lives no longer than they do.
const QKZ_MpegFileInfo* mpegFactsOf(const QKZ_FileInfo& facts) {
    return facts.isMpeg() ? static_cast<const QKZ_MpegFileInfo*>(&facts) : nullptr;
}

// Reads the expected rate from the text file beside the fixture: the first line that starts with a
// digit counts, and other lines are passed over. -1 means no such line was found, which no real
// rate can equal.
int maxBitRate(const char* file) {
    const std::vector<std::string> lines = readFixtureLines(std::string(file) + ".max_bitrate.txt");
    for (const std::string& line : lines)
        if (!line.empty() && line[0] >= '0' && line[0] <= '9') return std::stoi(line);
    return -1;
}

// Warnings pushed by a step; the warning stack is cut back.
std::vector<std::string> takeWarnings(int depth) {
    // The caller notes the stack size before the step and passes it as depth. Cutting back to that
    // depth lets one noted size serve for several steps in a row.
    std::vector<QKZ_ErrorRecord> all = qkzWarnings().threadStack();
    std::vector<std::string> out;
    for (size_t i = size_t(depth); i < all.size(); ++i) out.push_back(all[i].message);
    qkzWarnings().truncate(depth);
    return out;
}

}  // namespace

TEST(EDLList, EmptyListAndAnalysis) {
    {
        QKZ_EDL list(true, true);
        // Starts with text in it, so the check below proves that a consistent list clears the
        // message and does not merely leave it alone.
        std::string message = "x";
        EXPECT_EQ(list.getNumFrames(), 0);
        EXPECT_EQ(list.getOutputSystemFormat(), 0);
        // With no entry to take a rate from, the list answers 29.97003 without drop frame.
        EXPECT_EQ(list.getFrameRate(), 29.97003f);
        EXPECT_FALSE(list.isDropFrame());
        EXPECT_TRUE(list.isConsistent(message));
        EXPECT_EQ(message, "");
    }
    Records records;
    const QKZ_TCFrameRate r = rate25();
    QKZ_EDL list(true, true);
    list.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_V, "", "", "", "", nullptr, nullptr));
    // A sound file has no frame rate of its own, so one is handed in by pointer.
    list.add(QKZ_CutEntry(fixturePath("a48.mp2"), QKZ_EDIT_A, "", "", "", "", nullptr, &r));
    EXPECT_TRUE(list.hasVideoOnlyEdits());
    EXPECT_TRUE(list.hasAudioOnlyEdits());
    EXPECT_TRUE(list.hasMPEG2Video());
    EXPECT_TRUE(list.hasAudio());
    // One video-only and one audio-only entry do not add up to an entry with both.
    EXPECT_FALSE(list.hasVideoAudioEdits());
    EXPECT_EQ(list.getOutputSystemFormat(), QKZ_SF_MPEG2);
    EXPECT_EQ(list.getFrameRate(), 25.0f);

    QKZ_EDL other(true, true);
    // Video and audio are asked for, but the file has no audio. The entry is kept as video only,
    // which the checks below see in the edit flags and in the elementary stream output format.
    other.add(QKZ_CutEntry(ee("ee_noaudio.mpg"), QKZ_EDIT_VA, "", "", "", "", nullptr, nullptr));
    records.take();  // the mode check's record
    EXPECT_TRUE(other.hasVideoOnlyEdits());
    EXPECT_FALSE(other.hasAudio());
    EXPECT_EQ(other.getOutputSystemFormat(), QKZ_SF_VIDEO_ES);
    // The record from adding the entry was taken above, so this shows that the analysis itself
    // reported nothing.
    EXPECT_TRUE(records.take().empty());
}

TEST(EDLList, BitRatePolicies) {
    // The rates written out below rest on these fixtures, so the test stops here if they were made
    // with others.
    ASSERT_EQ(maxBitRate("ee_4m.mpg"), 4000000);
    ASSERT_EQ(maxBitRate("ee_6m.mpg"), 6000000);
    QKZ_EDL list(true, true);
    for (const char* f : {"ee_4m.mpg", "ee_6m.mpg", "ee_4m.mpg"})
        list.add(QKZ_CutEntry(ee(f), QKZ_EDIT_VA, "", "", "", "", nullptr, nullptr));
    // The argument picks the policy. For rates of 4, 6 and 4 Mbit/s, policies 0 and 2 give 4 and
    // policy 1 gives 6, so none of them is the mean of about 4.67. An unknown policy such as 7
    // gives 0.
    EXPECT_EQ(list.getVideoBitRate(0), 4000000);
    EXPECT_EQ(list.getVideoBitRate(1), 6000000);
    EXPECT_EQ(list.getVideoBitRate(2), 4000000);
    EXPECT_EQ(list.getVideoBitRate(7), 0);
    QKZ_EDL tie(true, true);
    for (const char* f : {"ee_3m.mpg", "ee_5m.mpg"})
        tie.add(QKZ_CutEntry(ee(f), QKZ_EDIT_VA, "", "", "", "", nullptr, nullptr));
    // With each rate present once, policy 2 settles on 3 Mbit/s, the lower one and also the first
    // in the list.
    EXPECT_EQ(tie.getVideoBitRate(2), maxBitRate("ee_3m.mpg"));
    EXPECT_EQ(tie.getAudioBitRate(2), 192000);
}

TEST(EDLList, Aliases) {
    Records records;
    QKZ_EDL list(true, true);
    // An alias is the first four characters of the name, without folder and last extension, plus a
    // number that tells equal stems apart. The cut counts characters and not bytes: "Ünïc" is four
    // characters but six bytes in UTF-8. The same full name gets its old alias back, so the third
    // row is clip0 again and not clip2.
    struct Case {
        std::string name;
        std::string alias;
    } cases[] = {
        {"C:\\a\\clip.mpg", "clip0"}, {"D:\\b\\clip.mpg", "clip1"}, {"C:\\a\\clip.mpg", "clip0"},
        {"ab.c.mpg", "ab.c0"},        {"x", "x0"},                  {"/srv/Ünïcode clip.mpg", "Ünïc0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list.add(QKZ_CutEntry(c.name, QKZ_EDIT_V, "", "", "", "", nullptr, nullptr));
        EXPECT_EQ(list.getEntry(list.getNumEntries() - 1)->fileName, c.alias);
        EXPECT_EQ(list.getAliases().at(c.alias), c.name);
    }
    // Six names were added, but one came twice.
    EXPECT_EQ(list.getAliases().size(), 5u);
    // A blank carries no name and gets no alias.
    list.add(QKZ_BlankEntry(QKZ_EDIT_VA, 10, rate25()));
    EXPECT_EQ(list.getAliases().size(), 5u);
    records.take();
}

// Entries that share one facts object take one alias; when the facts are gone, new facts in
// the same place in memory are another file's and take an alias of their own.
TEST(EDLList, AliasesOfSharedAndOfNewFacts) {
    Records records;
    QKZ_EDL list(true, true);
    // Stays alive through the whole test, so the facts whose bare pointer is handed to the entries
    // below cannot go away under them.
    const QKZ_CutEntry first("a/clip.mpg", QKZ_EDIT_V, "", "", "", "", nullptr, nullptr);
    for (int i = 0; i < 3; ++i) {
        list.add(QKZ_CutEntry("a/clip.mpg", QKZ_EDIT_V, "", "", "", "", first.facts.get(), nullptr));
        EXPECT_EQ(list.getEntry(i)->facts, first.facts);
        EXPECT_EQ(list.getEntry(i)->fileName, "clip0");
    }
    // Deleting the entries can free their facts, and the next facts may then land at the same
    // address. An alias looked up by address alone would hand "clip0" to the film. Whether memory
    // is reused is up to the allocator, so the swap is repeated to give it more chances.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        list.deleteEntries();
        list.add(QKZ_CutEntry("b/film.mpg", QKZ_EDIT_V, "", "", "", "", nullptr, nullptr));
        EXPECT_EQ(list.getEntry(0)->fileName, "film0");
        list.deleteEntries();
        list.add(QKZ_CutEntry("a/clip.mpg", QKZ_EDIT_V, "", "", "", "", nullptr, nullptr));
        EXPECT_EQ(list.getEntry(0)->fileName, "clip0");
    }
    records.take();
}

TEST(EDLList, RecordTimeLine) {
    Records records;
    const QKZ_TCFrameRate r = rate25();
    // 40 frames of video, 25 of audio, then 10 of both. Picture and sound run on their own time
    // lines, so the first two start together, and the third waits for the longer one: 40 + 10 = 50
    // frames.
    auto fill = [&](QKZ_EDL& list) {
        list.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_V, "0", "40", "", "", nullptr, nullptr));
        list.add(QKZ_CutEntry(fixturePath("a48.mp2"), QKZ_EDIT_A, "0", "25", "", "", nullptr, &r));
        list.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_VA, "0", "10", "", "", nullptr, nullptr));
    };
    auto range = [](QKZ_EDL& list, int i) {
        QKZ_EDLEntry* e = list.getEntry(i);
        return std::string(e->recIn.toString()) + "-" + std::string(e->recOut.toString());
    };
    QKZ_EDL list(true, true);
    fill(list);
    EXPECT_EQ(list.getNumFrames(), 50);
    // At 25 frames a second, 40 frames are one second and 15 frames, and 50 frames are two
    // seconds.
    EXPECT_EQ(range(list, 0), "00:00:00:00-00:00:01:15");
    EXPECT_EQ(range(list, 1), "00:00:00:00-00:00:01:00");
    EXPECT_EQ(range(list, 2), "00:00:01:15-00:00:02:00");

    QKZ_EDL started(true, true);
    fill(started);
    // Moves the record times by an hour but leaves the length at 50 frames.
    started.setRecordStart(TimeCode("01:00:00:00"));
    EXPECT_EQ(started.getNumFrames(), 50);
    EXPECT_EQ(range(started, 0), "01:00:00:00-01:00:01:15");

    // An invalid first entry does not lose the record start.
    QKZ_EDL late(true, true);
    // The file does not exist, so the ten frames asked for add nothing to the length. The entry
    // still keeps its place in the list, which is why the first good entry is at index 1 below.
    late.add(QKZ_CutEntry(fixtureDir() + "/not here.mpg", QKZ_EDIT_V, "0", "10", "", "", nullptr, nullptr));
    fill(late);
    late.setRecordStart(TimeCode("01:00:00:00"));
    EXPECT_EQ(late.getNumFrames(), 50);
    EXPECT_EQ(range(late, 1), "01:00:00:00-01:00:01:15");
    records.take();
}

TEST(EDLList, StillsAndRates) {
    Records records;
    const QKZ_TCFrameRate r = rate25();
    QKZ_EDL list(true, true);
    // A still has no frame rate either; the one passed in becomes the rate of the list.
    list.add(QKZ_CutEntry(ee("ee_still.jpg"), QKZ_EDIT_V, "", "", "", "", nullptr, &r));
    EXPECT_TRUE(list.hasImages());
    EXPECT_EQ(list.getFrameRate(), 25.0f);
    // With no video file in the list, the sequence takes its size from the picture and is
    // described as MPEG-1 at 1152000 bits a second.
    const QKZ_VidInfo v = list.getVideoSequence();
    EXPECT_EQ(v.width, 352);
    EXPECT_EQ(v.height, 288);
    EXPECT_EQ(v.bitRate, 1152000);
    EXPECT_EQ(v.version, 1);
    EXPECT_TRUE(records.take().empty());

    const QKZ_TCFrameRate ntsc(29.97f, false);
    QKZ_EDL mixed(true, true);
    mixed.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_V, "", "", "", "", nullptr, nullptr));
    mixed.add(QKZ_CutEntry(ee("ee_still.jpg"), QKZ_EDIT_V, "", "", "", "", nullptr, &ntsc));
    // The rate given with the still wins over the 25 of the video file, and the clash is recorded
    // once. The tolerance lets both 29.97 and 30000/1001 pass.
    EXPECT_NEAR(mixed.getFrameRate(), 29.97f, 1e-3);
    EXPECT_EQ(messages(records.take()), std::vector<std::string>{"EDL - Video frame rate != TCC Specified FrameRate"});
}

TEST(EDLList, JoinChecks) {
    Records records;
    // Noted once for the whole test: the blocks that push warnings cut the stack back to this
    // depth when they are done.
    const int warnings = qkzWarnings().size();
    // One list of files and what the check says of it. Message and warnings are compared by their
    // beginnings, as the full texts go on with details of the two files; messageEnd, where given,
    // must close the message.
    struct Case {
        std::vector<const char*> files;
        bool allowAudioRate;
        bool consistent;
        std::string messageStart;  // of the check message
        std::string messageEnd;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"ee_4m.mpg", "ee_320.mpg"}, true, false,
         "Can't paste together MPEG with these different video characteristics:\n First: ", "", {}},
        {{"ee_4m.mpg", "ee_il.mpg"}, true, true, "", "", {"Mixing progressive and interlaced MPEGs. Output set to interlaced."}},
        {{"ee_4m.mpg", "ee_709.mpg"}, true, true, "", "", {"Mixing MPEGs with different colour characteristics:\n First: "}},
        {{"ee_4m.mpg", "ee_6m.mpg"}, true, true, "", "", {}},
        {{"ee_vbr.mpg"}, true, false, "Can't edit Variable Bitrate (VBR) MPEGs", "", {}},
        {{"ee_4m.mpg", "ee_a224.mpg"}, true, true, "", "", {}},
        {{"ee_4m.mpg", "ee_a224.mpg"}, false, false,
         "Can't paste together MPEG with different audio characteristics:\n First: LAYER_II, 192000 bps, 48000 Hz",
         "", {}},
        {{"ee_mp3_128.mpg", "ee_mp3_192.mpg"}, true, false, "Can't paste together MPEG with different MP3 audio bitrates",
         " First: 128000\n This:  192000", {}},
        {{"ee_4m.mpg", "ee_a44.mpg"}, true, false, "Can't paste together MPEG with different audio characteristics:\n", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.files[0]) + (c.files.size() > 1 ? std::string(" + ") + c.files[1] : ""));
        // The second argument decides whether differing audio bit rates may be joined. The same
        // pair, ee_4m and ee_a224, is accepted with true and refused with false.
        QKZ_EDL list(true, c.allowAudioRate);
        for (const char* f : c.files) list.add(QKZ_CutEntry(ee(f), QKZ_EDIT_VA, "", "", "", "", nullptr, nullptr));
        std::string message;
        EXPECT_EQ(list.isConsistent(message), c.consistent) << message;
        EXPECT_EQ(message.substr(0, c.messageStart.size()), c.messageStart) << message;
        // The length is tested first because the subtraction below is unsigned and would wrap on a
        // message that is too short.
        if (!c.messageEnd.empty() && message.size() >= c.messageEnd.size()) {
            EXPECT_EQ(message.substr(message.size() - c.messageEnd.size()), c.messageEnd);
        }
        const std::vector<std::string> w = takeWarnings(warnings);
        // Must stop on a difference, since the loop below indexes both lists by the size of one.
        ASSERT_EQ(w.size(), c.warnings.size());
        for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].substr(0, c.warnings[i].size()), c.warnings[i]);
        if (std::string(c.files.back()) == "ee_il.mpg") {
            EXPECT_FALSE(list.getVideoSequence().progressive || list.getEntry(0) == nullptr);
        }
    }
    // The interlaced result stays on the list until its next analysis.
    {
        QKZ_EDL list(true, true);
        list.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_VA, "", "", "", "", nullptr, nullptr));
        list.add(QKZ_CutEntry(ee("ee_il.mpg"), QKZ_EDIT_VA, "", "", "", "", nullptr, nullptr));
        std::string message;
        EXPECT_TRUE(list.isConsistent(message));
        EXPECT_FALSE(list.getVideoSequence().progressive);
        takeWarnings(warnings);
    }
    // Audio-only and still entries need a rate.
    {
        // The first entry uses only the sound of a video file, so that file's own frame rate does
        // not count for the list, and the still has none.
        QKZ_EDL list(true, true);
        list.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_A, "", "", "", "", nullptr, nullptr));
        list.add(QKZ_CutEntry(ee("ee_still.jpg"), QKZ_EDIT_V, "", "", "", "", nullptr, nullptr));
        std::string message;
        EXPECT_FALSE(list.isConsistent(message));
        EXPECT_EQ(message, "Must specify an TCC Frame Rate for EDLs with only audio only and Image entries");
        const QKZ_TCFrameRate r = rate25();
        QKZ_EDL withRate(true, true);
        withRate.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_A, "", "", "", "", nullptr, &r));
        withRate.add(QKZ_CutEntry(ee("ee_still.jpg"), QKZ_EDIT_V, "", "", "", "", nullptr, &r));
        EXPECT_TRUE(withRate.isConsistent(message)) << message;
    }
    // Ranges: each message is followed by the entry's text.
    {
        QKZ_EDL list(true, true);
        // The source ends at frame 12 of the second in which it should start a full second in, so
        // in lies after out.
        QKZ_CutEntry backwards(ee("ee_4m.mpg"), QKZ_EDIT_VA, "10:00:01:00", "10:00:00:12", "", "", nullptr, nullptr);
        list.add(backwards);
        std::string message;
        EXPECT_FALSE(list.isConsistent(message));
        EXPECT_EQ(message, "srcIn TimeCode must be less than srcOut TimeCode: \n" + list.getEntry(0)->toString());
        QKZ_EDL rec(true, true);
        // The source lasts one second, 25 frames, but the record times span only 20.
        rec.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_VA, "10:00:00:00", "10:00:01:00", "01:00:00:00", "01:00:00:20",
                             nullptr, nullptr));
        EXPECT_FALSE(rec.isConsistent(message));
        EXPECT_EQ(message, "recOut - recIn must equal srcOut - srcIn: \n" + rec.getEntry(0)->toString());
        QKZ_EDL recBack(true, true);
        // The record times run backwards here. Order is reported ahead of the length, although the
        // lengths differ too.
        recBack.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_VA, "10:00:00:00", "10:00:01:00", "01:00:01:00",
                                 "01:00:00:00", nullptr, nullptr));
        EXPECT_FALSE(recBack.isConsistent(message));
        EXPECT_EQ(message, "recIn TimeCode must be less than recOut TimeCode: \n" + recBack.getEntry(0)->toString());
    }
    // A sound-only entry resolves its times only once the list gives it a rate (the video
    // entry's before it, or the list's own): its record times are checked all the same.
    {
        struct Row {
            bool listRate;  // else a video entry before it gives the rate
            const char* rin;
            const char* rout;
            const char* complaint;  // empty: consistent
        };
        // The sound source lasts one second, 25 frames. A record span of 20 frames is refused with
        // either origin of the rate, a backward span is refused for its order, and a span of
        // exactly one second passes.
        const Row rows[] = {
            {false, "01:00:00:00", "01:00:00:20", "recOut - recIn must equal srcOut - srcIn: \n"},
            {true, "01:00:00:00", "01:00:00:20", "recOut - recIn must equal srcOut - srcIn: \n"},
            {true, "01:00:01:00", "01:00:00:00", "recIn TimeCode must be less than recOut TimeCode: \n"},
            {true, "01:00:00:00", "01:00:01:00", ""},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.rin) + " " + r.rout + (r.listRate ? " at the list's rate" : " after a video"));
            QKZ_EDL list(true, true);
            if (r.listRate) {
                list.setTCC(rate25());
            } else {
                // The video has one second of source and one second of record, ending where the
                // sound's record time begins. It is in order itself, so the complaint must be
                // about the sound.
                list.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_VA, "10:00:00:00", "10:00:01:00", "00:59:59:00",
                                      "01:00:00:00", nullptr, nullptr));
            }
            list.add(QKZ_CutEntry(ee("a48.mp2"), QKZ_EDIT_A, "00:00:00:00", "00:00:01:00", r.rin, r.rout, nullptr, nullptr));
            std::string message;
            EXPECT_EQ(list.isConsistent(message), *r.complaint == 0) << message;
            // The sound was added last, so it is found at index 1 after a video and at index 0
            // when the list has the rate.
            const QKZ_EDLEntry& sound = *list.getEntry(list.getNumEntries() - 1);
            EXPECT_TRUE(sound.hasRecordTimes);
            if (*r.complaint) {
                EXPECT_EQ(message, r.complaint + sound.toString());
            }
        }
    }
    // A file that does not open.
    {
        QKZ_EDL list(true, true);
        const std::string name = fixtureDir() + "/absent.mpg";
        std::string message;
        // checkJoinable takes a file name and not an entry. The failure comes back in the message
        // alone: nothing may be left in the records at the end of the test.
        EXPECT_FALSE(list.checkJoinable(name, message));
        EXPECT_EQ(message, "Cannot open file " + name);
    }
    // A copy of ee_4m.mpg with its constrained_parameters_flag set.
    {
        ScratchDir dir("cpf");
        std::vector<uint8_t> bytes = readFixture("ee_4m.mpg");
        int set = 0;
        // The bound is written as a sum so that it cannot wrap for a tiny file, and it keeps the
        // byte at i + 11 in range.
        for (size_t i = 0; i + 12 < bytes.size(); ++i) {
            // 00 00 01 B3 is the start code of an MPEG sequence header. The header may be repeated
            // in the stream, so each one found is changed and the copy agrees with itself.
            if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB3) {
                bytes[i + 11] |= 0x04;  // the bit after vbv_buffer_size
                ++set;
            }
        }
        // Without a changed header the copy would equal the original, and the warning below could
        // not be expected.
        ASSERT_GT(set, 0);
        const std::string copy = dir.file("ee_4m_cpf.mpg");
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // checkJoinable opens the file.
        std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        QKZ_EDL list(true, true);
        list.add(QKZ_CutEntry(ee("ee_4m.mpg"), QKZ_EDIT_VA, "", "", "", "", nullptr, nullptr));
        std::string message;
        // The flag alone does not prevent a join; it only brings a warning.
        EXPECT_TRUE(list.checkJoinable(copy, message)) << message;
        EXPECT_EQ(takeWarnings(warnings), std::vector<std::string>{"Mixing MPEGs with different constrained_parameter_flag."});
    }
    EXPECT_TRUE(records.take().empty());
}

TEST(EDLList, VariableRateMarkerInTheHeader) {
    // ffmpeg writes the MPEG-1 variable-rate marker when no maximum rate is given.
    const std::vector<uint8_t> bytes = readFixture("ee_vbr.mpg");
    for (size_t i = 0; i + 12 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB3) {
            // The bit rate is an 18-bit field that starts at byte 8. Three bytes give 24 bits, and
            // dropping the lower 6 leaves the field; all ones, 0x3FFFF, marks a variable rate.
            const uint32_t bits = uint32_t(bytes[i + 8]) << 16 | uint32_t(bytes[i + 9]) << 8 | bytes[i + 10];
            EXPECT_EQ(bits >> 6, 0x3FFFFu);
            std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(fixturePath("ee_vbr.mpg"));
            // The marker is not passed on as a huge number: the facts give a bit rate of 0.
            EXPECT_EQ(static_cast<const QKZ_MpegFileInfo&>(*facts).videoInfo.bitRate, 0);
            // The first sequence header is enough; the failure below is reached only if there is
            // none.
            return;
        }
    }
    ADD_FAILURE() << "no sequence header";
}

TEST(EDLList, FactsCacheOpensEachFileOnce) {
    resetFileInfoCache();
    const char* files[] = {"ee_4m.mpg", "ee_6m.mpg", "ee_3m.mpg", "ee_5m.mpg", "ee_a224.mpg"};
    const uint64_t before = QKZ_FileFiller::openCount();
    for (const char* f : files) getFileInfo(ee(f));
    const uint64_t firstFive = QKZ_FileFiller::openCount() - before;
    // Shows that the counter moves at all; otherwise the equality below would hold even for a
    // cache that was never asked.
    EXPECT_GT(firstFive, 0u);
    // Goes round the five files 200 times each without a single further open.
    for (int i = 0; i < 1000; ++i) getFileInfo(ee(files[i % 5]));
    EXPECT_EQ(QKZ_FileFiller::openCount() - before, firstFive);
    resetFileInfoCache();
}

TEST(EDLList, FactsCacheReadsAChangedFileAgain) {
    resetFileInfoCache();
    // The test overwrites and deletes its file, so it works on a copy in a scratch folder.
    ScratchDir dir("factschanged");
    const std::string src = dir.file("src.mpg");
    std::filesystem::copy_file(ee("ee_4m.mpg"), src);
    const auto* before = mpegFactsOf(getFileInfo(src));
    ASSERT_NE(before, nullptr);
    // Kept by value, to compare with what the old pointer still shows after the file has changed.
    const QKZ_TimeStamp lastBefore = before->lastVideoPTS;
    EXPECT_EQ(mpegFactsOf(getFileInfo(src)), before);  // unchanged: kept
    // Rewritten in place with another stream: found again, as a fresh open finds it.
    std::filesystem::copy_file(ee("ee_3m.mpg"), src, std::filesystem::copy_options::overwrite_existing);
    const auto* after = mpegFactsOf(getFileInfo(src));
    // Held in a variable because fresh points into it. It is read past the cache and so serves as
    // the reference for the renewed facts.
    const std::unique_ptr<QKZ_FileInfo> other = QKZ_FileInfo::create(ee("ee_3m.mpg"));
    const auto* fresh = mpegFactsOf(*other);
    ASSERT_NE(after, nullptr);
    ASSERT_NE(fresh, nullptr);
    // The change brings a new object; the old one is not overwritten, or the earlier pointer would
    // show the new file's times.
    EXPECT_NE(after, before);
    EXPECT_EQ(after->lastVideoPTS, fresh->lastVideoPTS);
    EXPECT_EQ(after->firstVideoPTS, fresh->firstVideoPTS);
    EXPECT_EQ(after->videoInfo.bitRate, fresh->videoInfo.bitRate);
    // What was handed out before stays readable until a reset.
    EXPECT_EQ(before->lastVideoPTS, lastBefore);
    // A name that stopped being a file is not taken for the file it was.
    std::filesystem::remove(src);
    EXPECT_TRUE(getFileInfo(src).notOpen);
    // From here on before and after must not be read, as a reset ends the life of what was handed
    // out.
    resetFileInfoCache();
}

TEST(EDLList, EntriesOfOneFileShareItsFacts) {
    resetFileInfoCache();
    const std::string a = ee("ee_4m.mpg");
    const std::string b = ee("ee_6m.mpg");
    // The names are quoted because a fixture path may contain blanks. The first file comes again
    // in the third entry, with other source frames, to show that sharing depends on the file and
    // not on the range.
    std::istringstream in("# TYPE=EDL\n# VERSION=3.0.0\n\"" + a + "\" VA C 0 10\n\"" + b + "\" VA C 0 10\n\"" + a +
                          "\" VA C 10 20\n");
    QKZ_EDL list(true, true);
    ASSERT_TRUE(list.load(in));
    ASSERT_EQ(list.getNumEntries(), 3);
    // The address is compared, not the content: the entry holds the very object the cache hands
    // out.
    EXPECT_EQ(list.getEntry(0)->facts.get(), &getFileInfo(a));
    EXPECT_EQ(list.getEntry(2)->facts.get(), list.getEntry(0)->facts.get());
    EXPECT_EQ(list.getEntry(1)->facts.get(), &getFileInfo(b));
    // The entries and their copies keep the facts after the cache forgets them.
    resetFileInfoCache();
    QKZ_EDL copy(true, true);
    // Added after the reset, so the copies can get their facts only from the entries. The same
    // address below shows that they share them and do not read the file again.
    for (int i = 0; i < list.getNumEntries(); ++i) copy.add(*list.getEntry(i));
    EXPECT_EQ(copy.getEntry(2)->facts.get(), list.getEntry(0)->facts.get());
    EXPECT_EQ(copy.getEntry(0)->facts->givenName, a);
    EXPECT_FALSE(copy.getEntry(1)->facts->notOpen);
    EXPECT_EQ(copy.getNumFrames(), list.getNumFrames());
    resetFileInfoCache();
}
