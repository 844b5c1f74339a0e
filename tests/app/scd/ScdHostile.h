// What the fuzz target and the damaged-stream test run over one input: every detector through
// the analyzer and the registry on at most 200 frames, the culling options and the frame list
// written to memory. Pictures above 1920x1088 are skipped. Failures are records only.
#pragma once

#include "app/scd/FrameList.h"
#include "app/scd/MpegAnalyzer.h"
#include "app/scd/Splitter.h"
#include "decode/mpeg/video/Sequence.h"

#include <algorithm>
#include <sstream>
#include <string>

namespace vantro::test::scd {

inline void runHostile(const std::string& path) {
    QKZ_MpegAnalyzer analyzer(path);
    if (!analyzer.isValid()) return;
    QKZ_AnalyzerInfo& info = *analyzer.getInfo();
    QKZ_VidNavigator* nav = info.navigator.getVidNavigator();
    const QKZ_Sequence* seq = nav ? nav->getSequence(0) : nullptr;
    if (!seq || seq->horizontal_size > 1920 || seq->vertical_size > 1088) return;
    const int last = std::min(analyzer.lastFrame(), 199);
    QKZ_Clip clip(0, last);
    analyzer.detect(clip, 31, nullptr, nullptr);
    const QKZ_SplitterParameters variance = {"algorithm", "VARIANCE"};
    for (const auto& [name, parameters] : {std::pair<const char*, QKZ_SplitterParameters>{"nth", {"n", "7"}},
                                           {"pan", {}}, {"dissolve", variance}}) {
        std::unique_ptr<QKZ_Splitter> s = QKZ_SplitterFactory::createSplitter(name, parameters);
        if (!s) continue;
        s->setSensitivity(0.5f);
        QKZ_Clip own(0, last);
        s->split(own, info.decoder.get(), nullptr, nullptr, 10);
    }
    analyzer.setParameter(kQkzParamMinDistance, "2");
    analyzer.setParameter(kQkzParamMaxDistance, "5");
    analyzer.setParameter(kQkzParamBlackThreshold, "0.5");
    QKZ_FrameList list;
    analyzer.cullFrames(clip, list, nullptr, nullptr);
    std::ostringstream out;
    list.write(out);
}

}  // namespace vantro::test::scd
