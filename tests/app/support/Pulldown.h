// Helpers of the program tests on sources whose pictures repeat fields (soft 3:2 pulldown): the
// refusal's text, where the first picture starts, and frame numbers as time codes.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vantro::test {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value byte of the first picture start code (00 00 01 00) in the file.
inline long firstPicturePosition(const std::string& path) {
    const std::string data = readText(path);
    const size_t at = data.find(std::string("\x00\x00\x01\x00", 4));
    return at == std::string::npos ? -1 : static_cast<long>(at + 3);
}

// The time code of a frame at 25 frames a second from 00:00:00:00.
inline std::string timeCode25(int frame) {
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", frame / 90000, frame / 1500 % 60, frame / 25 % 60,
                  frame % 25);
    return text;
}

inline std::string pulldownMessage(const std::string& name) {
    return name +
           " repeats fields (3:2 pulldown); its pictures do not last one frame period each, so "
           "neither a frame number nor a time names the picture shown there: it cannot be cut.";
}

}  // namespace vantro::test
