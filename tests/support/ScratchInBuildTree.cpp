// Linked into every test program: ::testing::TempDir() answers a folder under the working
// directory (the build tree's tests folder under CTest) instead of the machine's shared /tmp, so
// what a test leaves there, or a test killed half way, goes with the build tree. A TEST_TMPDIR
// set by the caller is kept.
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace {

const bool kScratchSet = [] {
    if (::getenv("TEST_TMPDIR")) return false;
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::current_path(ec) / "scratch";
    if (ec) return false;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    return ::setenv("TEST_TMPDIR", (dir.string() + "/").c_str(), 0) == 0;
}();

}  // namespace
