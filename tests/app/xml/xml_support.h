// Helpers of the XML description tests: a shell runner, a filled description, and the outside
// parsers (xmllint, python3's expat through xml.etree) that judge the documents.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "edit/editor/MpegDescription.h"

namespace vantro::test {

inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A quoted shell word.
inline std::string shellWord(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// xmllint's verdict: "" when the file is well formed, else its complaint.
inline std::string xmllintComplaint(const std::string& path) {
    int status = 0;
    std::string out = run("xmllint --noout " + shellWord(path) + " 2>&1", &status);
    if (status != 0 && out.empty()) out = "xmllint exit " + std::to_string(status);
    return out;
}

// The value of an XPath expression as xmllint prints it, without the line end it adds.
inline std::string xpath(const std::string& path, const std::string& expression) {
    std::string out = run("xmllint --xpath " + shellWord(expression) + " " + shellWord(path) + " 2>&1");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The description of the golden document.
inline MpegDescrImpl goldenDescription() {
    MpegDescrImpl d;
    d.transportStreamId = 0;
    d.muxRate = 10080000;
    d.streamRate = 10080000;
    d.numPictures = 250;
    d.vidInfo.width = 720;
    d.vidInfo.height = 576;
    d.vidInfo.frameRate = 25.0f;
    d.vidInfo.gop0TimeCode = TimeCode(false, 1, 0, 0, 0);
    d.closedGOP = true;
    d.pcrPID = 17;
    d.addComponent(2, Component::kRolePMT, 16, 30080);
    d.addComponent(2, Component::kRolePCR, 17, 5500000);
    d.addComponent(3, Component::kRoleOther, 18, 200000);
    d.fileSize = 6000000000LL;
    d.fileName = "/srv/out/clip.1.ts";
    d.fileTime = 1055413230;
    return d;
}

}  // namespace vantro::test
