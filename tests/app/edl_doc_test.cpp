// The user page on the EDL file: every example list it shows is edited by the program into a
// program stream that ffmpeg decodes strictly (-err_detect explode) without a word.
#include "app/support/CliHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef VANTRO_DOCS_DIR
#error "the app tests are built with VANTRO_DOCS_DIR, the folder of the user pages"
#endif

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

// The bodies of the page's ```edl blocks, in order.
std::vector<std::string> exampleLists(const std::string& page) {
    std::ifstream in(page);
    std::vector<std::string> lists;
    std::string line, body;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```edl") {
            inside = true;
            body.clear();
        } else if (inside && line == "```") {
            inside = false;
            lists.push_back(body);
        } else if (inside) {
            body += line + "\n";
        }
    }
    return lists;
}

std::string decodeErrors(const std::string& path) {
    const std::string command = "ffmpeg -nostdin -v error -err_detect explode -i '" + path + "' -f null - 2>&1";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
        ::pclose(p);
    }
    return text;
}

TEST(EdlPage, EveryExampleEdits) {
    const std::vector<std::string> lists = exampleLists(std::string(VANTRO_DOCS_DIR) + "/edl.md");
    // A cut, times, modes, two transitions, fades, stills, a solid colour, overlays, aliases,
    // 2.2.0 and 1.0.
    ASSERT_EQ(lists.size(), 12u);
    Cli cli("edl_page");
    fs::copy_file(fixturePath("doc_clip.mpg"), cli.path("clip.mpg"));
    fs::copy_file(fixturePath("doc_clip.mpg"), cli.path("other.mpg"));
    // The page's pictures, dumped from the recording itself.
    ASSERT_EQ(cli.run({"/frame:50", "clip.mpg", "still.bmp"}).exitCode, 0);
    ASSERT_EQ(cli.run({"/frame:50", "/width:64", "clip.mpg", "logo.bmp"}).exitCode, 0);
    // A binary PPM of the same picture, written by ffmpeg.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + cli.path("still.bmp") + "' -pix_fmt rgb24 '" +
                           cli.path("still.ppm") + "'")
                              .c_str()),
              0);
    for (size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(lists[i]);
        const std::string list = "example" + std::to_string(i) + ".edl";
        const std::string out = "example" + std::to_string(i) + ".mpg";
        std::ofstream(cli.path(list)) << lists[i];
        CliResult r = cli.run({list, out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(decodeErrors(cli.path(out)), "");
        fs::remove(cli.path(out));
    }
}

}  // namespace
}  // namespace vantro::test
