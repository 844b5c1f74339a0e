// The XML description of a transport-stream output, written as the EDIT task writes it (a
// temporary file checked and renamed over the target), against the peer: the same document
// written straight into the target with std::ofstream. The difference is what the safe write
// adds to each edit.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/xml/XMLTarget.h"
#include "app/xml/XMLWriter.h"
#include "edit/editor/MpegDescription.h"

namespace {

MpegDescrImpl description() {
    MpegDescrImpl d;
    d.transportStreamId = 0;
    d.muxRate = d.streamRate = 10080000;
    d.numPictures = 250;
    d.vidInfo.width = 720;
    d.vidInfo.height = 576;
    d.vidInfo.frameRate = 25.0f;
    d.vidInfo.gop0TimeCode = TimeCode(false, 1, 0, 0, 0);
    d.pcrPID = 17;
    d.addComponent(2, Component::kRolePMT, 16, 30080);
    d.addComponent(2, Component::kRolePCR, 17, 5500000);
    d.addComponent(3, Component::kRoleOther, 18, 200000);
    d.fileSize = 6000000000LL;
    d.fileName = "/srv/out/clip.1.ts";
    d.fileTime = 1055413230;
    return d;
}

struct Scratch {
    std::string dir;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "xmlbench_XXXXXX").string();
        dir = ::mkdtemp(pattern.data()) ? pattern : std::string(".");
    }
    ~Scratch() {
        std::error_code ec;
        if (dir != ".") std::filesystem::remove_all(dir, ec);
    }
};

void BM_DescriptionSafeWrite(benchmark::State& state) {
    const MpegDescrImpl d = description();
    Scratch s;
    const std::string target = s.dir + "/o.xml";
    std::ostringstream out, err;
    for (auto _ : state) {
        const bool ok = qkz_xml::writeXMLDescription(d, target, state.range(0) != 0, s.dir + "/out.ts", {}, out, err);
        if (!ok) state.SkipWithError("write failed");
    }
}

void BM_DescriptionPlainOfstream(benchmark::State& state) {
    const MpegDescrImpl d = description();
    Scratch s;
    const std::string target = s.dir + "/o.xml";
    for (auto _ : state) {
        auto writer = createXMLWriter("kelvane", state.range(0) != 0);
        std::ofstream f(target, std::ios::out | std::ios::trunc | std::ios::binary);
        writer->write(f, d);
        f.flush();
        f.close();
        if (f.fail()) state.SkipWithError("write failed");
    }
}

}  // namespace

BENCHMARK(BM_DescriptionSafeWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DescriptionPlainOfstream)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
