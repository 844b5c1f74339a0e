// A scratch folder for one test: made fresh under the working directory (the build tree's tests
// folder under CTest) and removed with everything in it when the object goes, unless the test
// failed, so that what it wrote can be looked at.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vantro::test {

class TempDir {
public:
    // prefix names the folder ("rawbs" gives rawbs_XXXXXX).
    explicit TempDir(const std::string& prefix = "scratch") {
        std::string pattern = (std::filesystem::current_path() / (prefix + "_XXXXXX")).string();
        const char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr) << "cannot make a scratch folder";
        path_ = made ? std::string(made) : std::string(".");
    }
    ~TempDir() {
        if (path_ == "." || ::testing::Test::HasFailure()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of name inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace vantro::test
