// Whole edits for tests: an edit decision list written as text into the test's folder, loaded,
// run through a QKZ_Editor with the settings the EDIT task would copy, and the judges that look
// at what came out with tools nobody here wrote (ffprobe, ffmpeg, mpeg2dec) and with the frame
// markers of the marker streams (frame N: Y = 16 + 7 (N mod 32), Cb = 16 + 7 (floor(N/32) mod 32),
// a file id in Cr, and the tone 300 + 25 (N mod 32) Hz over the frame's time).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "edit/editor/Editor.h"
#include "edit/edl/EDL.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace vantro::test::edit {

// ---------------------------------------------------------------------------- shell

// Runs a command through the shell and returns its standard output; status (optional) receives
// the exit status.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// ---------------------------------------------------------------------------- the list

struct Cut {
    std::string file;  // path
    std::string in;    // IN as the list writes it: a frame number, a time code, "" for the start
    std::string out;
    std::string mode = "VA";
};

// An edit decision list of version 3.0.0 with one cut line per cut.
inline std::string listText(const std::vector<Cut>& cuts, const std::string& extraHeader = "") {
    std::string text = "# TYPE=EDL\n# VERSION=3.0.0\n" + extraHeader;
    for (const Cut& c : cuts) {
        text += "\"" + c.file + "\" " + c.mode + " C";
        if (!c.in.empty() || !c.out.empty()) text += " " + (c.in.empty() ? "0" : c.in);
        if (!c.out.empty()) text += " " + c.out;
        text += "\n";
    }
    return text;
}

// ---------------------------------------------------------------------------- the run

struct Settings {
    int format = 4;
    int editMode = QKZ_EDL::kFrameAccurate;
    // The options, set on the editor as the EDIT task does (called before generate).
    std::function<void(QKZ_Editor&)> configure;
    // The callback answers 1 (stop) once this many pictures were reported; -1 never.
    int abortAfter = -1;
    // Looks at the editor after generate, before it finishes.
    std::function<void(QKZ_Editor&)> inspect;
};

inline Settings settings(int format, int editMode) {
    Settings s;
    s.format = format;
    s.editMode = editMode;
    return s;
}

struct Result {
    bool loaded = false;
    bool ok = false;
    std::vector<std::string> log;  // the log's records
    std::vector<QKZ_ErrorRecord> errors;    // the calling thread's records after the run,
    std::vector<QKZ_ErrorRecord> warnings;  // oldest first; both stacks emptied
    int callbacks = 0;
    int lastProgress = -1;
    bool committed = false;
    int32_t modelBitRate = 0;
    QKZ_VidInfo outVidInfo;

    std::string logText() const {
        std::string t;
        for (const auto& l : log) t += l + "\n";
        return t;
    }
    std::string errorText() const {
        std::string t;
        for (const auto& r : errors) t += r.message + (r.detail.empty() ? "" : " [" + r.detail + "]") + "\n";
        return t;
    }
    bool logHas(const std::string& s) const { return logText().find(s) != std::string::npos; }
    bool errorsHave(const std::string& s) const { return errorText().find(s) != std::string::npos; }
    bool warningsHave(const std::string& s) const {
        for (const auto& r : warnings)
            if (r.message.find(s) != std::string::npos) return true;
        return false;
    }
};

struct Progress {
    int calls = 0;
    int last = -1;
    int abortAfter = -1;
};

inline int32_t countingCallback(void* arg, int32_t pictures) {
    auto* p = static_cast<Progress*>(arg);
    ++p->calls;
    p->last = pictures;
    return p->abortAfter >= 0 && pictures >= p->abortAfter ? 1 : 0;
}

inline std::vector<QKZ_ErrorRecord> drain(QKZ_ErrorStack& stack) {
    std::vector<QKZ_ErrorRecord> r = stack.threadStack();
    stack.truncate(0);
    return r;
}

inline Result runEditList(QKZ_EDL& edl, const std::string& output, const Settings& s);

// Loads `text` (written to list.edl in the folder) and runs the edit into `output`.
inline Result runEdit(const TempDir& dir, const std::string& text, const std::string& output,
                      const Settings& s = {}) {
    Result r;
    drain(qkzErrors());
    drain(qkzWarnings());
    {
        std::ofstream f(dir / "list.edl", std::ios::binary);
        f << text;
    }
    QKZ_EDL edl(true, true);
    std::ifstream in(dir / "list.edl", std::ios::binary);
    r.loaded = edl.load(in);
    if (!r.loaded) {
        r.errors = drain(qkzErrors());
        r.warnings = drain(qkzWarnings());
        return r;
    }
    drain(qkzWarnings());
    return runEditList(edl, output, s);
}

// Runs the edit of a list the caller built; the stacks' records before the run are dropped.
inline Result runEditList(QKZ_EDL& edl, const std::string& output, const Settings& s) {
    Result r;
    r.loaded = true;
    drain(qkzErrors());
    drain(qkzWarnings());
    Progress progress;
    progress.abortAfter = s.abortAfter;
    {
        QKZ_Editor editor(s.format);
        edl.setEditMode(s.editMode);
        if (s.configure) s.configure(editor);
        r.ok = editor.generate(output, edl, countingCallback, &progress);
        if (s.inspect) s.inspect(editor);
        r.committed = editor.outputCommitted();
        r.modelBitRate = editor.getModelBitRate();
        r.outVidInfo = editor.getOutputVideoInfo();
        QKZ_StackLogHndle log = editor.getLogHndle();
        editor.finish();
        for (const auto& rec : log.stackLog()->records()) r.log.push_back(rec.message);
    }
    r.callbacks = progress.calls;
    r.lastProgress = progress.last;
    r.errors = drain(qkzErrors());
    r.warnings = drain(qkzWarnings());
    return r;
}

// ---------------------------------------------------------------------------- judges

// ffmpeg's strict decode: nothing printed.
inline std::string strictDecode(const std::string& file) {
    return run("ffmpeg -nostdin -v error -err_detect explode -i " + quote(file) + " -f null - 2>&1");
}

// ffprobe's frame counts per codec type ("video", "audio", "data").
inline std::map<std::string, int> frameCounts(const std::string& file) {
    // Programs list their streams again: each stream index counts once.
    std::map<std::string, int> counts;
    std::map<std::string, bool> seen;
    const std::string out = run("ffprobe -v error -count_frames -show_entries stream=index,codec_type,nb_read_frames "
                                "-of csv=p=0 " + quote(file) + " 2>/dev/null");
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string x;
        while (std::getline(fields, x, ',')) f.push_back(x);
        if (f.size() < 3 || seen[f[0]]) continue;
        seen[f[0]] = true;
        if (!f[2].empty() && std::isdigit(static_cast<unsigned char>(f[2][0]))) counts[f[1]] += std::stoi(f[2]);
    }
    return counts;
}

// The number of picture sums mpeg2dec prints (-s program stream, -t 0x11 transport stream).
inline int mpeg2decFrames(const std::string& file, int format) {
    std::string opt;
    if (format == 3 || format == 4 || format == 6 || format == 8) opt = "-s ";
    if (format == 5 || format == 7) opt = "-t 0x11 ";
    if (format == 7) return -1;  // mpeg2dec reads 188-byte packets only
    const std::string out = run("mpeg2dec " + opt + "-o md5 " + quote(file) + " 2>/dev/null");
    int n = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.size() >= 32) ++n;
    return n;
}

// The marker of every output frame in display order: N (from Y and Cb) and the file id (Cr).
struct Marker {
    int n = -1;
    int id = -1;
};

inline std::vector<Marker> markers(const std::string& file) {
    const std::string raw = run("ffmpeg -nostdin -v error -i " + quote(file) +
                                " -map 0:v:0 -fps_mode passthrough -vf 'crop=16:16:(iw-16)/2:(ih-16)/2' -pix_fmt yuv420p -f rawvideo - 2>/dev/null");
    std::vector<Marker> m;
    const size_t frame = 16 * 16 * 3 / 2;
    auto level = [](int v) { return int(std::lround((v - 16) / 7.0)); };
    for (size_t at = 0; at + frame <= raw.size(); at += frame) {
        auto avg = [&](size_t from, size_t n) {
            long s = 0;
            for (size_t i = 0; i < n; ++i) s += static_cast<unsigned char>(raw[at + from + i]);
            return int(s / long(n));
        };
        Marker k;
        const int y = avg(0, 256), cb = avg(256, 64), cr = avg(320, 64);
        k.n = level(y) + 32 * level(cb);
        k.id = cr;
        m.push_back(k);
    }
    return m;
}

// The display-time stamps (seconds) of the video frames and the start time of the audio.
inline std::vector<double> videoTimes(const std::string& file) {
    const std::string out = run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                                quote(file) + " 2>/dev/null");
    std::vector<double> t;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line != "N/A") t.push_back(std::stod(line));
    return t;
}

// Audio packets' stamps (seconds).
inline std::vector<double> audioPacketTimes(const std::string& file) {
    const std::string out = run("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 " +
                                quote(file) + " 2>/dev/null");
    std::vector<double> t;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line != "N/A") t.push_back(std::stod(line));
    return t;
}

// The output's sound as mono 48 kHz on its stamps' time line from 0 (gaps filled with silence).
inline std::vector<int16_t> soundOnStamps(const std::string& path) {
    const std::string raw = run("ffmpeg -nostdin -v error -copyts -i " + quote(path) +
                                " -map 0:a:0 -af aresample=async=1:min_hard_comp=0.001:first_pts=0 -ac 1 -ar 48000 "
                                "-f s16le - 2>/dev/null");
    std::vector<int16_t> pcm(raw.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(uint16_t(uint8_t(raw[2 * i]) | (uint8_t(raw[2 * i + 1]) << 8)));
    return pcm;
}

// The tone (index 0-31 of 300 + 25 k Hz) that wins over each video frame's window of 1/25 s, from
// the audio decoded as mono 48 kHz; -1 where the audio does not cover the window.
inline std::vector<int> tones(const std::string& file, const std::vector<double>& frameTimes, double frameSeconds) {
    std::vector<int> result(frameTimes.size(), -1);
    // On the stamps' time line from 0: gaps between segments filled with silence.
    const double audioStart = 0.0;
    const std::string pcm = run("ffmpeg -nostdin -v error -copyts -i " + quote(file) +
                                " -map 0:a:0 -af aresample=async=1:min_hard_comp=0.001:first_pts=0 -ac 1 -ar 48000 "
                                "-f s16le - 2>/dev/null");
    const size_t samples = pcm.size() / 2;
    auto sample = [&](size_t i) {
        const uint8_t lo = static_cast<uint8_t>(pcm[2 * i]), hi = static_cast<uint8_t>(pcm[2 * i + 1]);
        return double(int16_t(uint16_t(lo | (hi << 8))));
    };
    const size_t window = size_t(std::lround(48000 * frameSeconds));
    for (size_t f = 0; f < frameTimes.size(); ++f) {
        const double from = (frameTimes[f] - audioStart) * 48000.0;
        if (from < 0 || size_t(from) + window > samples) continue;
        const size_t first = size_t(from);
        double best = -1;
        int bestK = -1;
        for (int k = 0; k < 32; ++k) {
            const double w = 2.0 * M_PI * (300.0 + 25.0 * k) / 48000.0;
            const double c = 2.0 * std::cos(w);
            double s1 = 0, s2 = 0;
            for (size_t i = 0; i < window; ++i) {
                const double s0 = sample(first + i) + c * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
            if (power > best) {
                best = power;
                bestK = k;
            }
        }
        result[f] = bestK;
    }
    return result;
}

// framemd5 of every video frame (decoded), in display order.
inline std::vector<std::string> frameSums(const std::string& file) {
    const std::string out =
        run("ffmpeg -nostdin -v error -i " + quote(file) + " -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>/dev/null");
    std::vector<std::string> sums;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos) sums.push_back(line.substr(comma + 1));
    }
    return sums;
}

// psreport / tsreport: the lines that flag a fault ("###" or "!!!").
inline std::string reportFaults(const std::string& file, int format) {
    std::string out;
    if (format == 5) {
        // The continuity counters of the video and the audio PID (tsreport writes its table of
        // them into the working folder).
        const std::string folder = file.substr(0, file.rfind('/'));
        for (const char* pid : {"17", "18"})
            out += run("cd " + quote(folder) + " && tsreport -cnt " + pid + " " + quote(file) + " 2>&1");
    } else if (format == 3 || format == 4 || format == 6 || format == 8) {
        out = run("psreport " + quote(file) + " 2>&1");
    } else {
        return "";
    }
    std::string faults;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("###") != std::string::npos || line.find("!!!") != std::string::npos) faults += line + "\n";
    return faults;
}

inline bool exists(const std::string& path) { return std::ifstream(path).good(); }

// The entries of a folder whose names start with '.' (temporary files of a run).
inline std::vector<std::string> hiddenFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (!n.empty() && n[0] == '.') names.push_back(n);
    }
    return names;
}

}  // namespace vantro::test::edit
