// Names of UDP addresses and pipes, parsed without opening anything.
#include "kernel/ErrorStack.h"
#include "kernel/NamedPipe.h"
#include "kernel/Udp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Pipe names map into a folder under this test's own runtime folder.
void useOwnRuntimeDir() {
    std::string dir = ::testing::TempDir() + "vantro-udpname-" + std::to_string(getpid());
    // The result is ignored, so a folder that already exists is simply used again; the process id
    // keeps concurrent runs apart.
    mkdir(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

// Answers from a fixed table instead of the system's resolver.
class FakeResolver : public ::testing::Test {
protected:
    // Empties both record stacks, so counts start from zero, and keeps the previous resolver for
    // TearDown to put back.
    void SetUp() override {
        useOwnRuntimeDir();
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
        old_ = qkz::setHostResolver([](const std::string& host) -> std::string {
            if (host.empty()) return "10.9.8.7";  // this computer
            if (host == "localhost") return "127.0.0.1";
            // Text that is no address, unlike the empty answer for an unknown host, so both ways a
            // lookup can fail are covered.
            if (host == "broken") return "not-an-address";
            return std::string();
        });
    }
    // The resolver outlives a single test, so without this later tests would still get answers
    // from the table.
    void TearDown() override { qkz::setHostResolver(old_); }
    QKZ_HostResolver old_;
};

struct NameCase {
    const char* name;
    bool udp;
    const char* ip;  // expected address when UDP
    int port;        // expected port when UDP
};

TEST_F(FakeResolver, NameTable) {
    // Ports follow C notation: 0x1F90 is 8080, 017 is octal 15, and 08 is refused because 8 is no
    // octal digit. A dotted address may omit its port and gets the default, but a host name may
    // not, so plain localhost is refused even though it resolves.
    const NameCase cases[] = {
        {"239.1.2.3", true, "239.1.2.3", 6543},
        {"239.1.2.3:1234", true, "239.1.2.3", 1234},
        {":5000", true, "10.9.8.7", 5000},
        {"localhost:0x1F90", true, "127.0.0.1", 8080},
        {"localhost:017", true, "127.0.0.1", 15},
        {"255.255.255.255:12345", true, "255.255.255.255", 12345},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"C:\\clips\\a.mpg", false, "", 0},
        {"movie.mpg", false, "", 0},
        {"1.2.3.mpg", false, "", 0},
        {"1.2.3", false, "", 0},
        {"1.2.3.4.5", false, "", 0},
        {"256.1.1.1", false, "", 0},
        {"01.2.3.4", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:08", false, "", 0},
        {"127.0.0.1:0x", false, "", 0},
        {"127.0.0.1:12ab", false, "", 0},
        {"127.0.0.1: 12", false, "", 0},
        {"127.0.0.1:+12", false, "", 0},
        {"127.0.0.1:1:2", false, "", 0},
        {"localhost", false, "", 0},
        {"nowhere:1234", false, "", 0},
        {"broken:1234", false, "", 0},
        {":", false, "", 0},
        {"", false, "", 0},
        {"dir/file:80", false, "", 0},
        {"a_b:80", false, "", 0},
        {"\\\\.\\pipe\\feed", false, "", 0},
        {"udp", false, "", 0},
        {"UDP:1234", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Recognisable starting values show that a refused name leaves both outputs as the caller
        // set them.
        std::string ip = "unset";
        int port = kDefaultUDPPort;
        int r = parseUDPAddress(c.name, ip, port);
        EXPECT_EQ(r == 0, c.udp);
        EXPECT_EQ(isUDPAddress(c.name), c.udp);
        if (c.udp) {
            EXPECT_EQ(ip, c.ip);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(ip, "unset");
            EXPECT_EQ(port, kDefaultUDPPort);
        }
        // The test leaves no record either way.
        qkzErrors().truncate(0);
        // The parse above may have pushed a record, so the stack is emptied first; isUDPAddress
        // must then leave its depth unchanged, even for a host that cannot be resolved.
        int depth = qkzErrors().size();
        isUDPAddress(c.name);
        EXPECT_EQ(qkzErrors().size(), depth);
    }
    // The bare word counts as UDP only in capitals; the table above refuses "udp".
    EXPECT_TRUE(isUDPAddress("UDP"));
    EXPECT_TRUE(isPipeName("\\\\.\\pipe\\feed"));
    // The pipe prefix is matched case-sensitively.
    EXPECT_FALSE(isPipeName("\\\\.\\PIPE\\feed"));
    EXPECT_FALSE(isPipeName("movie.mpg"));
}

TEST_F(FakeResolver, UnknownHostPushesItsRecordWhenParsed) {
    std::string ip;
    int port = kDefaultUDPPort;
    // Unlike isUDPAddress, parsing reports the failed lookup, and with exactly one record.
    EXPECT_EQ(parseUDPAddress("nowhere:1234", ip, port), -1);
    auto errors = qkzErrors().threadStack();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Cannot determine IP address of host.");
    EXPECT_EQ(errors[0].className, "UDPHelper");
    EXPECT_EQ(errors[0].operation, "hostIPAddress");
    EXPECT_EQ(errors[0].line, 0);
    qkzErrors().truncate(0);
    EXPECT_EQ(hostIPAddress(""), "10.9.8.7");
}

TEST(PipeName, PrefixWithBadRestIsStillAPipeName) {
    // This test does not use the fixture, so it has to set the runtime folder itself.
    useOwnRuntimeDir();
    // The rests are empty, "..", one with a slash and one with a space. isPipeName looks at the
    // prefix alone, while pipePathFor also refuses a rest it cannot turn into a file name.
    for (const char* n : {"\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\a b"}) {
        EXPECT_TRUE(isPipeName(n)) << n;
        std::string path;
        EXPECT_FALSE(qkz::pipePathFor(n, path)) << n;
    }
    // The rest may have at most 100 characters: 101 fails and 100 passes.
    std::string longName = "\\\\.\\pipe\\" + std::string(101, 'a');
    std::string path;
    EXPECT_FALSE(qkz::pipePathFor(longName, path));
    EXPECT_TRUE(qkz::pipePathFor("\\\\.\\pipe\\" + std::string(100, 'a'), path));
}

// Seeded random mutations of valid names: no crash, no name with '/' taken as UDP, and
// every accepted name gives a port in range.
TEST_F(FakeResolver, RandomMutationsOfNames) {
    const std::string seeds[] = {"239.1.2.3:1234", "localhost:0x1F90", ":5000", "127.0.0.1", "\\\\.\\pipe\\feed",
                                 "C:\\clips\\a.mpg", "255.255.255.255:12345", "dir/a.ts"};
    // Mixes digits, separators, hex letters, a sign, blanks, a control byte and a non-ASCII byte,
    // so edits land close to the rules for addresses, ports and pipe names.
    const std::string alphabet = "0123456789.:/\\xXabcdefABCDEF-_ \t\x01\xff";
    // The fixed seed repeats the same sequence of names on each run; the time limit below can only
    // cut it short.
    std::mt19937 g(4242);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200000; ++i) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(4)) break;
        std::string s = seeds[g() % std::size(seeds)];
        int edits = 1 + g() % 4;
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length: an insert then appends, while a replacement or
            // removal does nothing.
            size_t at = s.empty() ? 0 : g() % (s.size() + 1);
            char c = alphabet[g() % alphabet.size()];
            switch (g() % 3) {
            case 0: s.insert(s.begin() + at, c); break;
            case 1: if (at < s.size()) s[at] = c; break;
            default: if (at < s.size()) s.erase(at, 1); break;
            }
        }
        std::string ip;
        int port = kDefaultUDPPort;
        bool udp = isUDPAddress(s);
        if (s.find('/') != std::string::npos) {
            ASSERT_FALSE(udp) << s;
        }
        // Apart from the bare word UDP, a name that isUDPAddress accepts must also parse, so the
        // two functions cannot disagree.
        if (udp && s != "UDP") {
            ASSERT_EQ(parseUDPAddress(s, ip, port), 0) << s;
            ASSERT_GE(port, 1);
            ASSERT_LE(port, 65535);
        }
        std::string path;
        if (qkz::pipePathFor(s, path)) {
            ASSERT_TRUE(isPipeName(s));
            // The search starts after the folder and its separator; finding no further slash
            // proves that the pipe lies directly in that folder.
            ASSERT_EQ(path.find('/', qkz::pipeFolder().size() + 1), std::string::npos) << s;
        }
        // Refused names may leave records, which would otherwise pile up over the 200000 rounds.
        qkzErrors().truncate(0);
    }
}

}  // namespace
