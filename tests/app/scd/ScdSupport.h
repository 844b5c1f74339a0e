// Helpers of the scene-change tests: running the task in-process and reading what it wrote.
#pragma once

#include "app/scd/SceneChange.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vantro::test::scd {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The frame numbers of a ".cut" text, in order.
inline std::vector<int> cutFrames(const std::string& text) {
    std::vector<int> frames;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        frames.push_back(std::stoi(line.substr(0, 6)));
    }
    return frames;
}

// The calling thread's error messages, oldest first; the stack is emptied.
inline std::vector<std::string> takeErrors() {
    std::vector<std::string> messages;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) messages.push_back(r.message);
    qkzErrors().truncate(0);
    return messages;
}

// The numbers after "cuts" (or another key) in a fixture's facts file.
inline std::vector<int> factsList(const std::string& fixture, const std::string& key) {
    std::ifstream in(fixturePath(fixture + ".facts"));
    std::string line;
    std::vector<int> values;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first != key) continue;
        int v;
        while (words >> v) values.push_back(v);
    }
    return values;
}

}  // namespace vantro::test::scd
