/*
 * Exercises registry keys stored as text files and the loading of shared libraries. A key's root
 * and its backslash path become folders and a file below the folder named by VANTRO_REGISTRY, or
 * below the system folder when that is unset. Reading opens the key when needed, and failures are
 * checked through the error text they leave. Random key files test the bounds of the read buffer,
 * and the library tests cover a missing file, a missing entry point and a real call.
 */
#include "kernel/Registry.h"

#include "support/Fixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Key files in a folder of the build tree, named by VANTRO_REGISTRY for the test.
class RegKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = scratch.path();
        ::setenv("VANTRO_REGISTRY", root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VANTRO_REGISTRY");
    }
    void writeKey(const std::string& relative, const std::string& content) {
        fs::path p = fs::path(root) / relative;
        fs::create_directories(p.parent_path());
        // Binary mode keeps the carriage returns and random bytes as given. The temporary stream
        // closes at the end of the statement, so the file is complete before a key reads it.
        std::ofstream(p, std::ios::binary) << content;
    }

    vantro::test::TempDir scratch{"registry"};
    std::string root;
};

TEST_F(RegKeyTest, ReadsAValueWithoutAnExplicitOpen) {
    // Comment lines and lines without "=" are passed over, the carriage return is dropped from the
    // value, and the first of two equal names wins.
    writeKey("HKEY_LOCAL_MACHINE/software/X/Y",
             "# install\nother=1\nnot a value\n#home_dir=commented\nhome_dir=/opt/a b\r\nhome_dir=second\n");
    RegKey key(HKEY_LOCAL_MACHINE, "software\\X\\Y");
    EXPECT_EQ(key.access(), 0u);
    EXPECT_EQ(key.valueType(), static_cast<uint32_t>(-1));
    char buffer[260];
    ASSERT_TRUE(key.read("home_dir", buffer, sizeof buffer)) << key.errorText();
    EXPECT_STREQ(buffer, "/opt/a b");
    EXPECT_EQ(key.valueType(), 1u);
    // The size includes the terminating zero: 8 characters of "/opt/a b" plus 1.
    EXPECT_EQ(key.valueSize(), 9u);
    EXPECT_EQ(key.access(), KEY_QUERY_VALUE);
    EXPECT_TRUE(key.errorText().empty());
    ASSERT_TRUE(key.read("other", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "1");
    EXPECT_EQ(key.valueSize(), 2u);

    // An explicit open without the query right is replaced by one with it.
    ASSERT_TRUE(key.open(0x20000));
    EXPECT_TRUE(key.read("home_dir", buffer, sizeof buffer));
    EXPECT_EQ(key.access(), KEY_QUERY_VALUE);
    key.close();
    EXPECT_FALSE(key.isOpen());
    // A closed key is opened again by the next read.
    EXPECT_TRUE(key.read("home_dir", buffer, sizeof buffer));
}

TEST_F(RegKeyTest, FailuresDescribeThePlaceTheKeyAndTheReason) {
    writeKey("HKEY_LOCAL_MACHINE/software/X/Y", "home_dir=/opt/a b\n");
    char buffer[64];

    RegKey missingKey(HKEY_LOCAL_MACHINE, "software\\X\\Z");
    EXPECT_FALSE(missingKey.open(KEY_QUERY_VALUE));
    EXPECT_EQ(missingKey.errorText(),
              "RegKey::open.RegOpenKey\nHKEY_LOCAL_MACHINE\\software\\X\\Z: \nError: No such file or directory");
    // The read fails while opening the key, so the text names the open step and no value.
    EXPECT_FALSE(missingKey.read("home_dir", buffer, sizeof buffer));
    EXPECT_EQ(missingKey.errorText(),
              "RegKey::open.RegOpenKey\nHKEY_LOCAL_MACHINE\\software\\X\\Z: \nError: No such file or directory");

    RegKey key(HKEY_LOCAL_MACHINE, "software\\X\\Y");
    EXPECT_FALSE(key.read("nope", buffer, sizeof buffer));
    EXPECT_EQ(key.errorText(),
              "RegKey::read.RegQueryValueEx\nHKEY_LOCAL_MACHINE\\software\\X\\Y: nope\nError: No such file or directory");

    // Too small a buffer: nothing written past it, and the size needed is reported.
    std::vector<char> small(4, 'q');
    // Four bytes can't hold the nine needed. The read fails without a partial copy, and
    // valueSize() tells the caller how large a buffer to bring.
    EXPECT_FALSE(key.read("home_dir", small.data(), static_cast<uint32_t>(small.size())));
    EXPECT_EQ(key.valueSize(), 9u);
    EXPECT_EQ(key.errorText(), "RegKey::read.RegQueryValueEx\nHKEY_LOCAL_MACHINE\\software\\X\\Y: "
                               "home_dir\nError: Numerical result out of range");
    EXPECT_EQ(std::string(small.data(), 4), "qqqq");

    // Other roots are named by their value; a folder is no key.
    RegKey odd(0x1234, "a\\b");
    // An unknown root becomes a folder named by its value in eight hex digits.
    EXPECT_EQ(odd.keyPath(), root + "/0x00001234/a/b");
    EXPECT_FALSE(odd.open(KEY_QUERY_VALUE));
    EXPECT_EQ(odd.errorText(), "RegKey::open.RegOpenKey\n0x00001234\\a\\b: \nError: No such file or directory");
    fs::create_directories(root + "/HKEY_USERS/dir");
    RegKey folder(HKEY_USERS, "dir");
    EXPECT_FALSE(folder.open(KEY_QUERY_VALUE));
    EXPECT_EQ(folder.errorText(), "RegKey::open.RegOpenKey\nHKEY_USERS\\dir: \nError: Is a directory");
}

TEST(RegKeyRoot, DefaultsToTheSystemFolder) {
    ::unsetenv("VANTRO_REGISTRY");
    // Only the path is computed; the key isn't opened, so the system folder need not exist.
    RegKey key(HKEY_LOCAL_MACHINE, "software\\X\\Y");
    EXPECT_EQ(key.keyPath(), "/etc/vantro/registry/HKEY_LOCAL_MACHINE/software/X/Y");
}

// Key files of random bytes: every read ends cleanly, and a success holds a terminated text
// of the reported size inside the buffer.
TEST_F(RegKeyTest, RandomKeyFilesReadSafely) {
    std::mt19937 rng(777);
    const std::string names[] = {"a", "home_dir", "", "=", "b c"};
    for (int run = 0; run < 3000; ++run) {
        std::string content;
        const int len = static_cast<int>(rng() % 200);
        for (int i = 0; i < len; ++i) {
            const unsigned r = rng() % 12;
            // Five of the twelve draws give a line break, "=", carriage return, "#" or "a", so
            // that lines resembling values and comments turn up often among random bytes.
            content += r == 0 ? '\n' : r == 1 ? '=' : r == 2 ? '\r' : r == 3 ? '#' : r == 4 ? 'a' : static_cast<char>(rng());
        }
        writeKey("HKEY_CURRENT_USER/fuzz", content);
        RegKey key(HKEY_CURRENT_USER, "fuzz");
        const uint32_t size = rng() % 24;
        // For size 0 the read gets a null pointer; the one-element vector merely avoids an empty
        // buffer.
        std::vector<char> buffer(size == 0 ? 1 : size);
        if (key.read(names[rng() % 5], size == 0 ? nullptr : buffer.data(), size)) {
            // Since the size counts the terminator, it is at least 1 on success, and the last byte
            // counted must be zero.
            ASSERT_LE(key.valueSize(), size);
            EXPECT_EQ(buffer[key.valueSize() - 1], '\0');
            EXPECT_EQ(key.valueType(), 1u);
        } else {
            EXPECT_FALSE(key.errorText().empty());
        }
    }
}

TEST(Dll, MissingLibraryIsNotLoaded) {
    // An absolute path keeps the loader from searching its library folders.
    const std::string path = (fs::current_path() / "no-such-library.so").string();
    {
        Dll dll(path, true);
        EXPECT_FALSE(dll.isLoaded());
        void* address = nullptr;
        EXPECT_FALSE(dll.getProc("vantro_dll_answer", address));
        EXPECT_EQ(address, nullptr);
        // rfind with position 0 tests for a prefix; the system's wording after "Error: " is left
        // open.
        EXPECT_EQ(dll.errorText().rfind(path + "\nError: ", 0), 0u) << dll.errorText();
    }
}

TEST(Dll, FindsAndCallsAnEntryPoint) {
    Dll dll(vantro::test::fixturePath("libdlltest.so"), true);
    ASSERT_TRUE(dll.isLoaded()) << dll.errorText();
    EXPECT_TRUE(dll.errorText().empty());
    void* address = nullptr;
    ASSERT_TRUE(dll.getProc("vantro_dll_answer", address));
    ASSERT_NE(address, nullptr);
    // The address carries no type, so the cast must match the entry point's real signature: no
    // arguments, int result.
    auto answer = reinterpret_cast<int (*)()>(address);
    EXPECT_EQ(answer(), 42);
    // A failed lookup in a loaded library returns false, just as one in a library that never
    // loaded.
    EXPECT_FALSE(dll.getProc("vantro_no_such_entry", address));
}

}  // namespace
