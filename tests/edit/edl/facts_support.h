// Helpers for the source-facts tests: ffprobe's facts written beside the streams, records
// pushed by a step, and scratch files under names of their own.
#pragma once

#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vantro::test {

// The "key": value pairs of ffprobe's -show_streams -show_format JSON (one pair a line),
// per stream and for the format. Nested objects (tags, disposition) fold into their owner.
struct ProbeFacts {
    std::vector<std::map<std::string, std::string>> streams;
    std::map<std::string, std::string> format;

    const std::map<std::string, std::string>* first(const std::string& type) const {
        for (const auto& s : streams)
            if (s.count("codec_type") && s.at("codec_type") == type) return &s;
        return nullptr;
    }
    const std::map<std::string, std::string>* firstCodec(const std::string& codec) const {
        for (const auto& s : streams)
            if (s.count("codec_name") && s.at("codec_name") == codec) return &s;
        return nullptr;
    }
};

inline ProbeFacts readProbeFacts(const std::string& fixture) {
    ProbeFacts facts;
    std::ifstream in(fixturePath(fixture + ".sf.json"));
    std::map<std::string, std::string>* target = nullptr;
    for (std::string line; std::getline(in, line);) {
        const size_t q1 = line.find('"');
        if (q1 == std::string::npos) continue;
        const size_t q2 = line.find('"', q1 + 1);
        const size_t colon = line.find(':', q2);
        if (q2 == std::string::npos || colon == std::string::npos) continue;
        const std::string key = line.substr(q1 + 1, q2 - q1 - 1);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == ',' || value.back() == ' ')) value.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (key == "index") {
            facts.streams.emplace_back();
            target = &facts.streams.back();
        } else if (key == "format") {
            target = &facts.format;
            continue;
        }
        if (target && !target->count(key)) (*target)[key] = value;
    }
    return facts;
}

// Packet time stamps ffprobe listed (csv lines, "N/A" skipped).
inline std::vector<int64_t> readPacketPTS(const std::string& name) {
    std::vector<int64_t> pts;
    std::ifstream in(fixturePath(name));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] < '0' || line[0] > '9') continue;
        pts.push_back(std::strtoll(line.c_str(), nullptr, 10));
    }
    return pts;
}

// The records a step pushed; the stack is cut back to where it was.
class Records {
public:
    Records() : depth_(qkzErrors().size()) {}
    std::vector<QKZ_ErrorRecord> take() {
        std::vector<QKZ_ErrorRecord> all = qkzErrors().threadStack();
        std::vector<QKZ_ErrorRecord> taken;
        if (depth_ < int(all.size())) taken.assign(all.begin() + depth_, all.end());
        qkzErrors().truncate(depth_);
        return taken;
    }

private:
    int depth_;
};

inline std::vector<std::string> messages(const std::vector<QKZ_ErrorRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
}

// A folder of this process for scratch files, removed by its owner.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag) {
        std::string templ = ::testing::TempDir() + "vantro-" + tag + "-XXXXXX";
        if (::mkdtemp(templ.data())) path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline int openFileCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace vantro::test
