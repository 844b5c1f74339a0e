// Profile files and profiles: the reader's character-format rules on byte fixtures, the
// profile text and its limits, the system table, and the shipped files.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/streaming/WMFProfileReader.h"
#include "app/streaming/WMSdk.h"
#include "app/streaming/WmvProfile.h"
#include "app/streaming/WmvProfileTable.h"
#include "kernel/ErrorStack.h"
#include "support/TempDir.h"

namespace {

// These tests follow a profile from bytes to a loaded object: the reader tells the character
// format and hands over UTF-16 text, the parser turns text into profile data, and the profile
// class loads either a file or a numbered system entry. Failures are checked where they surface,
// as printed text for the reader and as records on the error stack for the profile class. That
// stack is shared between tests, so a test that provokes an error also empties it.
int openDescriptors() {
    // The count takes in the two dot entries and the descriptor of the listing itself. That
    // surplus is the same at each call, so only the difference between two counts means anything.
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

std::string writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The stream closes when the function returns, so the file is complete before a caller hands
    // the returned path to a reader.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

struct ReadResult {
    bool ok = false;
    std::u16string text;
    std::string out, err;
};

// Runs the profile's calling order on a file, capturing what the reader prints.
ReadResult readProfile(const std::string& path) {
    ReadResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The inner scope destroys the reader before the captures are collected, so whatever it
        // prints on its way out is included and the descriptor check in the caller sees it gone.
        WMFProfileReader reader(path);
        long count = 0;
        // The order matters: the format is detected before the length is asked for, and the length
        // sizes the buffer for read(). The first step that fails skips the rest.
        r.ok = !reader.isError() && reader.detect() && reader.getLength(count);
        if (r.ok) {
            std::vector<char16_t> buffer(size_t(count), 0);
            char16_t* p = buffer.data();
            r.ok = reader.read(p);
            if (r.ok) {
                // The last unit has to be zero after the read, because the assignment below takes
                // a bare pointer and stops at the first zero.
                EXPECT_EQ(buffer.back(), 0);
                r.text.assign(buffer.data());
            }
        }
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(WMFProfileReader, CharacterFormatsByTheirFirstBytes) {
    vantro::test::TempDir dir("prx_reader");
    const std::string d = dir.path() + "/";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        std::u16string text;
        const char* out;  // stdout
        std::string err;  // stderr
    };
    // The UTF-32 little endian mark FF FE 00 00 begins with the UTF-16 one, FF FE, so two bytes
    // are not enough to decide. Three bytes cannot hold whole 16-bit units, hence the corrupted
    // message. The upper-case file has good content and fails on its extension alone, which is
    // compared with regard to case.
    const std::vector<Case> cases = {
        {"bom.prx", {0xFF, 0xFE, 0x3C, 0x00, 0x70, 0x00, 0x3E, 0x00}, true, u"<p>", "", ""},
        // Without a mark the text is read whole: rule 7 must not eat its first character.
        {"nobom.prx", {0x3C, 0x00, 0x70, 0x00, 0x3E, 0x00}, true, u"<p>", "", ""},
        {"u32le.prx", {0xFF, 0xFE, 0x00, 0x00, 0x3C, 0, 0, 0}, false, u"",
         "Unsupported character format:  UTF-32, LITTLE ENDIAN\n", ""},
        {"u16be.prx", {0xFE, 0xFF, 0x00, 0x3C}, false, u"", "Unsupported character format:  UTF-16, BIG ENDIAN\n", ""},
        {"u32be.prx", {0x00, 0x00, 0xFE, 0xFF, 0, 0, 0, 0x3C}, false, u"",
         "Unsupported character format:  UTF-32, BIG ENDIAN\n", ""},
        {"u8.prx", {0xEF, 0xBB, 0xBF, 0x3C, 0x70}, false, u"", "Unsupported character format:  UTF-8\n", ""},
        {"ascii.prx", {'<', 'p', 'r', 'o', 'f'}, false, u"", "Unsupported character format:  ASCII\n", ""},
        {"empty.prx", {}, false, u"", "", "empty profile\n"},
        {"short.prx", {0xFF, 0xFE, 0x3C}, false, u"", "", "Windows Media profile " + d + "short.prx appears corrupted\n"},
        {"upper.PRX", {0xFF, 0xFE, 0x3C, 0x00}, false, u"", "",
         "ReaderState::reset() - " + d + "upper.PRX does not have a .prx filename extension.  \n"},
        {"missing.prx", {}, false, u"", "", ""},
    };
    for (const Case& c : cases) {
        const std::string path = d + c.name;
        // This file is left out on purpose: a path that cannot be opened has to fail without
        // printing anything.
        if (std::string(c.name) != "missing.prx") writeBytes(path, c.bytes);
        // Taken before the reader exists and compared after it is gone, so failing cases are held
        // to closing their file as well.
        const int fds = openDescriptors();
        const ReadResult r = readProfile(path);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(openDescriptors(), fds) << c.name << ": a descriptor was left open";
    }
}

// Most refused texts differ from an accepted one in a single point, so a failure names the rule.
// Width and height may both be 0 but not the height alone, 321 is refused as odd, and at 8000 Hz
// mono 24000 bit/s passes where 16000 does not. A missing attribute, an unknown one, a second
// audio stream and text after the closing tag are refused too.
TEST(WmvProfileText, AcceptsTheFormAndRefusesWhatItDoesNotKnow) {
    struct Case {
        const char16_t* text;
        bool ok;
    } cases[] = {
        {u"<profile name=\"a\"><video codec=\"wmv1\" bitrate=\"300000\" width=\"320\" height=\"240\" keyint=\"0\"/></profile>", true},
        {u" <profile name=\"a\">\r\n <audio codec=\"wmav2\" bitrate=\"24000\" samplerate=\"8000\" channels=\"1\"/>\r\n</profile>\r\n", true},
        {u"<profile name=\"a\"><video codec=\"wmv2\" bitrate=\"300000\" width=\"0\" height=\"0\" keyint=\"500\"/></profile>", true},
        {u"<profile name=\"a\"></profile>", false},  // no stream
        {u"<profile name=\"a\"/>", false},
        {u"<profile><video codec=\"wmv1\" bitrate=\"300000\" width=\"320\" height=\"240\" keyint=\"0\"/></profile>", false},
        {u"<profile name=\"a\"><video codec=\"wmv3\" bitrate=\"300000\" width=\"320\" height=\"240\" keyint=\"0\"/></profile>", false},
        {u"<profile name=\"a\"><video codec=\"wmv1\" bitrate=\"300000\" width=\"321\" height=\"240\" keyint=\"0\"/></profile>", false},
        {u"<profile name=\"a\"><video codec=\"wmv1\" bitrate=\"300000\" width=\"320\" height=\"0\" keyint=\"0\"/></profile>", false},
        {u"<profile name=\"a\"><video codec=\"wmv1\" bitrate=\"300000\" width=\"8192\" height=\"240\" keyint=\"0\"/></profile>", false},
        {u"<profile name=\"a\"><video codec=\"wmv1\" bitrate=\"300000\" width=\"320\" height=\"240\"/></profile>", false},
        {u"<profile name=\"a\"><video codec=\"wmv1\" bitrate=\"300000\" width=\"320\" height=\"240\" keyint=\"0\" x=\"1\"/></profile>", false},
        {u"<profile name=\"a\"><audio codec=\"wmav2\" bitrate=\"16000\" samplerate=\"8000\" channels=\"1\"/></profile>", false},
        {u"<profile name=\"a\"><audio codec=\"wmav2\" bitrate=\"32000\" samplerate=\"8000\" channels=\"6\"/></profile>", false},
        {u"<profile name=\"a\"><audio codec=\"wmav2\" bitrate=\"32000\" samplerate=\"8000\" channels=\"1\"/>"
         u"<audio codec=\"wmav2\" bitrate=\"32000\" samplerate=\"8000\" channels=\"1\"/></profile>", false},
        {u"<profile name=\"a\"><script/></profile>", false},
        {u"<profile name=\"a\"><video codec=\"wmv1\" bitrate=\"-3\" width=\"320\" height=\"240\" keyint=\"0\"/></profile>", false},
        {u"<profile name=\"a\"><video codec=\"wmv1\" bitrate=\"300000\" width=\"320\" height=\"240\" keyint=\"0\"/></profile>x", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        qkz_wm::ProfileData d;
        // With SIZE_MAX as the limit, the terminator alone ends the text.
        EXPECT_EQ(qkz_wm::parseProfileText(c.text, SIZE_MAX, d), c.ok) << qkz_wm::utf16ToUtf8(c.text);
    }
}

TEST(WmvProfileTable, SystemProfilesFollowTheirTargetRate) {
    const auto table = qkz_wm::systemProfiles();
    // Stops the test on a wrong size, since entries are indexed directly below.
    ASSERT_EQ(table.size(), 16u);
    qkz_wm::ProfileData d;
    ASSERT_TRUE(qkz_wm::systemProfileData(11, d));
    // Profile numbers start at 1 and the table at 0, so number 11 is entry 10. Its 384 kbit/s are
    // split into 64 for sound and 320 for video.
    EXPECT_EQ(std::string(table[10].name), "WMProfile_V70_384Video");
    EXPECT_EQ(qkz_wm::describeProfile(d), "wmv1 320 kbit/s 320x240, wmav2 64 kbit/s stereo 44.1 kHz");
    ASSERT_TRUE(qkz_wm::systemProfileData(1, d));
    EXPECT_EQ(qkz_wm::describeProfile(d), "wmv1 32 kbit/s 160x120, wmav2 24 kbit/s mono 22.05 kHz");
    EXPECT_EQ(d.width, 160);
    EXPECT_EQ(d.videoBitRate, 32000);
    // Only 4.8 kbit/s would be left for the video here, so the rate is raised to 8.
    ASSERT_TRUE(qkz_wm::systemProfileData(4, d));
    EXPECT_EQ(d.videoBitRate, 8000);  // 28.8 kbit/s less 24 for the sound: the floor
    ASSERT_TRUE(qkz_wm::systemProfileData(8, d));
    EXPECT_EQ(d.width, 240);
    ASSERT_TRUE(qkz_wm::systemProfileData(15, d));
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.videoBitRate, 640000);
    // The numbers just outside both ends, 0 and 17, are refused.
    EXPECT_FALSE(qkz_wm::systemProfileData(0, d));
    EXPECT_FALSE(qkz_wm::systemProfileData(17, d));
    // Every system profile loads through the manager by its identifier.
    for (int n = 1; n <= 16; ++n) {
        QKZ_WmvProfile p(qkz_wm::systemProfileId(n));
        EXPECT_TRUE(p.isOk()) << n;
        ASSERT_NE(wmProfileData(p.getProfile()), nullptr);
        EXPECT_EQ(wmProfileData(p.getProfile())->name, table[size_t(n - 1)].name);
    }
    QKZ_WmvProfile bad(qkz_wm::systemProfileId(17));
    EXPECT_FALSE(bad.isOk());
    QKZ_ErrorRecord top;
    // Takes the newest record, the one made by the failed constructor; the truncate below drops
    // any others.
    qkzErrors().pop(top);
    EXPECT_EQ(top.message, "WmvProfile::WmvProfile() - WMFSDK status 0x80515001");
    qkzErrors().truncate(0);
}

// The shipped profiles beside the built program (the build copies them there).
std::string shippedFolder() {
    char exe[4096] = {0};
    // readlink() writes no terminator, so the returned length bounds the string. If it fails, the
    // path becomes empty and the result is /app/prx.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? size_t(n) : 0);
    path = path.substr(0, path.rfind('/'));          // build/tests
    return path.substr(0, path.rfind('/')) + "/app/prx";  // build/app/prx
}

TEST(WmvProfileTable, ShippedProfilesLoadWithTheirDescribedContent) {
    struct Case {
        const char* file;
        const char* description;
    } cases[] = {
        {"custom.prx", "wmv1 320 kbit/s 352x288, wmav2 64 kbit/s stereo 44.1 kHz"},
        {"w17.prx", "wmv2 32 kbit/s 160x120, wmav2 24 kbit/s mono 22.05 kHz"},
        {"w18.prx", "wmv2 68 kbit/s 240x180, wmav2 32 kbit/s stereo 32 kHz"},
        {"w19.prx", "wmv2 218 kbit/s 240x180, wmav2 32 kbit/s stereo 32 kHz"},
        {"w20.prx", "wmv2 436 kbit/s 320x240, wmav2 64 kbit/s stereo 44.1 kHz"},
    };
    for (const auto& c : cases) {
        QKZ_WmvProfile p(shippedFolder() + "/" + c.file);
        // Has to stop the test on failure, because the next line dereferences the profile's data.
        ASSERT_TRUE(p.isOk()) << c.file;
        EXPECT_EQ(qkz_wm::describeProfile(*wmProfileData(p.getProfile())), c.description) << c.file;
    }
    EXPECT_TRUE(qkzErrors().empty());
}

TEST(WmvProfile, AFileThatIsNotUtf16FailsTheInit) {
    vantro::test::TempDir dir("prx_reader");
    const std::string path = writeBytes(dir.path() + "/a.prx", {'<', 'p', 'r', 'o', 'f', 'i', 'l', 'e'});
    // The reader prints its complaint about the format to standard output; the capture keeps it
    // out of the test log, and the text is dropped because the reader's own test checks it.
    testing::internal::CaptureStdout();
    {
        QKZ_WmvProfile p(path);
        EXPECT_FALSE(p.isOk());
    }
    testing::internal::GetCapturedStdout();
    QKZ_ErrorRecord top;
    qkzErrors().pop(top);
    EXPECT_EQ(top.message, "MPEG->WMF:  check custom profile (init)");
    // Nothing is left after one pop, so the failure made exactly one record.
    EXPECT_TRUE(qkzErrors().empty());
}

TEST(WMSdk, Utf8ToUtf16KeepsTheLimitAndRefusesBadBytes) {
    char16_t buf[4];
    EXPECT_TRUE(qkz_wm::utf8ToUtf16("abc", buf, 4));
    EXPECT_FALSE(qkz_wm::utf8ToUtf16("abcd", buf, 4));  // no room for the terminator
    // Two bytes give the unit 00E9 and four bytes give U+1F600, which is the pair D83D DE00. With
    // the terminator that fills the four units exactly.
    EXPECT_TRUE(qkz_wm::utf8ToUtf16("\xC3\xA9\xF0\x9F\x98\x80", buf, 4));  // one unit, then a pair
    EXPECT_EQ(buf[0], 0xE9);
    EXPECT_EQ(buf[1], 0xD83D);
    EXPECT_EQ(qkz_wm::utf16ToUtf8(buf), "\xC3\xA9\xF0\x9F\x98\x80");
    // A lead byte whose continuation byte is missing.
    EXPECT_FALSE(qkz_wm::utf8ToUtf16("\xC3", buf, 4));
    EXPECT_FALSE(qkz_wm::utf8ToUtf16("\xC0\xAF", buf, 4));  // overlong
    EXPECT_FALSE(qkz_wm::utf8ToUtf16("\xED\xA0\x80", buf, 4));  // a surrogate
}

}  // namespace
