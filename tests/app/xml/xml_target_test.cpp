// Where the EDIT task's XML description goes: standard output, a new or existing file written
// whole or not at all, devices and FIFOs written directly, and the same-file guard.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/xml/XMLTarget.h"
#include "support/TempDir.h"
#include "xml_support.h"

namespace {

using namespace vantro::test;

// Drives the XML output function against real files, links, a device, a FIFO and string streams,
// and checks its result, its messages and what is left on disk. The tests go through one wrapper
// for most calls, which gathers the success flag and both streams, while a directory listing shows
// whether a temporary file stayed behind. They share one fixed description, whose flat document is
// 1046 bytes long, so a size check is enough to tell a whole document from a cut one. The umask,
// the file size limit and the signal action belong to the process, so they are put back straight
// after the call that needs them.
struct Outcome {
    bool ok;
    std::string out, err;
};

// An absent file selects standard output. The destination and the other paths matter to the
// same-file guard alone, so tests of plain writing leave them empty.
Outcome writeTo(const MpegDescription& d, const std::optional<std::string>& file, bool indent = true,
                const std::string& destination = "", const std::vector<std::string>& others = {}) {
    std::ostringstream out, err;
    const bool ok = qkz_xml::writeXMLDescription(d, file, indent, destination, others, out, err);
    return {ok, out.str(), err.str()};
}

// Directory iteration has no set order, so the names are sorted before they are compared with a
// literal list.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(XMLTarget, StandardOutputGetsTheDocumentAlone) {
    const MpegDescrImpl d = goldenDescription();
    const Outcome o = writeTo(d, std::nullopt, false);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.size(), 1046u);
    EXPECT_EQ(o.out.rfind("<?xml version=\"1.0\" standalone=\"yes\"?><server", 0), 0u);

    // A stream that fails is reported under the name "standard output".
    std::ostringstream out, err;
    // With badbit set each insertion fails, which stands for a broken output without needing a
    // real one.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(qkz_xml::writeXMLDescription(d, std::nullopt, true, "out.ts", {}, out, err));
    EXPECT_EQ(err.str(), "Unable to write XML output file: standard output\n");
}

TEST(XMLTarget, FileIsWrittenWholeAndReplacesAnOldOne) {
    TempDir dir("xmltarget");
    const MpegDescrImpl d = goldenDescription();
    const std::string file = dir / "o.xml";
    writeText(file, "old contents");
    ::chmod(file.c_str(), 0640);
    const Outcome o = writeTo(d, file, true, dir / "out.ts");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(xmllintComplaint(file), "");
    EXPECT_EQ(xpath(file, "string(//clip/@name)"), "clip.1");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The old file was given 0640, which differs from the 0644 a new file gets under the usual
    // mask 022, so a replacement that lost the mode would show here.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its mode";
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"o.xml"}) << "no temporary file left";

    // A new file gets the mode of any new file.
    const mode_t mask = ::umask(022);
    EXPECT_TRUE(writeTo(d, dir / "fresh.xml").ok);
    ::umask(mask);
    ASSERT_EQ(::stat((dir / "fresh.xml").c_str(), &st), 0);
    // Under mask 022 a file requested with 0666 comes out as 0644. The mask is fixed for the call
    // so that the user's own setting cannot change the result.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::unlink((dir / "fresh.xml").c_str()), 0);

    // A name "STDOUT" is a file like any other; a link is followed, not replaced.
    const std::string target = dir / "real.xml";
    writeText(target, "x");
    // A relative link target resolves from the folder of the link, so this reaches real.xml
    // whatever the working directory is.
    ASSERT_EQ(::symlink("real.xml", (dir / "link.xml").c_str()), 0);
    EXPECT_TRUE(writeTo(d, dir / "link.xml").ok);
    EXPECT_EQ(xmllintComplaint(target), "");
    struct stat lst {};
    // lstat describes the link itself; stat would follow it and could not tell whether the link
    // had been replaced by a plain file.
    ASSERT_EQ(::lstat((dir / "link.xml").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // The bare name resolves in the temporary folder only while that is the working directory,
    // hence the chdir calls on both sides.
    const Outcome relative = writeTo(d, std::string("STDOUT"), false);
    ASSERT_EQ(::chdir(".."), 0);
    EXPECT_TRUE(relative.ok) << relative.err;
    EXPECT_EQ(relative.out, "");
    EXPECT_EQ(readText(dir / "STDOUT").size(), 1046u);
}

TEST(XMLTarget, FailuresLeaveThePreviousFile) {
    TempDir dir("xmlfail");
    const MpegDescrImpl d = goldenDescription();

    // A folder that does not exist.
    const std::string missing = dir / "nodir/o.xml";
    Outcome o = writeTo(d, missing);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "Unable to open XML output file: " + missing + "\n");

    // A full device.
    o = writeTo(d, std::string("/dev/full"));
    EXPECT_FALSE(o.ok);
    // /dev/full opens normally and refuses the data with "no space left", so the message says
    // "write" where the missing folder gave "open".
    EXPECT_EQ(o.err, "Unable to write XML output file: /dev/full\n");

    // A file size limit cuts the document short: the old file stays, no temporary is left.
    const std::string file = dir / "o.xml";
    writeText(file, "old contents");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {}, previous {};
    // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored, it turns
    // into a failed write, so this must come before the limit is lowered.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = old;
    // 200 bytes is less than any form of this document. Only the soft limit drops, so the process
    // may raise it again without privileges.
    small.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    o = writeTo(d, file);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "Unable to write XML output file: " + file + "\n");
    EXPECT_EQ(readText(file), "old contents");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"o.xml"});

    // A folder in place of the file.
    ASSERT_EQ(::mkdir((dir / "adir").c_str(), 0755), 0);
    o = writeTo(d, dir / "adir");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "Unable to open XML output file: " + dir / "adir" + "\n");
}

TEST(XMLTarget, FifoIsWrittenDirectly) {
    TempDir dir("xmlfifo");
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO blocks until the other end is opened too, so the reader needs its own thread.
    // The join also makes it safe to look at the text it read.
    std::thread reader([&] { got = readText(fifo); });
    const Outcome o = writeTo(goldenDescription(), fifo, false);
    reader.join();
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(got.size(), 1046u);
}

TEST(XMLTarget, SameFileGuard) {
    TempDir dir("xmlsame");
    const std::string out = dir / "out.ts";
    const std::string src = dir / "src.mpg";
    writeText(out, "stream");
    writeText(src, "source");
    // A hard link shares the inode but not the path, so comparing path text alone would miss this
    // clash. The symbolic link and the "sub/.." spelling test the same for other aliases.
    ASSERT_EQ(::link(out.c_str(), (dir / "hard.ts").c_str()), 0);
    ASSERT_EQ(::symlink("out.ts", (dir / "soft.ts").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    struct Case {
        std::string xml;
        std::string destination;
        bool clash;
    };
    const Case cases[] = {
        {out, out, true},
        {dir / "sub/../out.ts", out, true},
        {dir / "hard.ts", out, true},
        {dir / "soft.ts", out, true},
        {src, out, true},                             // a source (in `others`)
        {dir / "new.ts", dir / "new.ts", true},       // neither exists yet: the same path
        {dir / "sub/../new.ts", dir / "new.ts", true},
        {dir / "o.xml", out, false},
        {dir / "OUT.TS", out, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qkz_xml::xmlTargetClashes(c.xml, c.destination, {src, ""}), c.clash) << c.xml << " vs " << c.destination;

    // Step 14 refuses too, and leaves the stream as it was.
    const Outcome o = writeTo(goldenDescription(), dir / "hard.ts", true, out, {src});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "Syntax error: source and destination files cannot be the same.\n");
    // The XML name was a hard link to the stream, so any write through it would have changed these
    // six bytes.
    EXPECT_EQ(readText(out), "stream");
}

}  // namespace
