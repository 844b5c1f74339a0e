// Test-only segment-source kinds: a kind under QKZ_SegmentSrc and a leaf under it, with a count
// of destructions, and their handles built from the typed-handle template.
#pragma once

#include "edit/segment/SegmentSrc.h"

namespace vantro::test {

class TestSegSrc : public QKZ_SegmentSrc {
public:
    explicit TestSegSrc(const TimeCode& in = TimeCode(), const TimeCode& out = TimeCode(),
                        const QKZ_TCFrameRate* rate = nullptr)
        : QKZ_SegmentSrc(in, out, rate, 0) {}
    bool warmUp() override { return warmedUp = true; }
    void release() override { warmedUp = false; }
    bool fill() override { return false; }

    using QKZ_SegmentSrc::resizeUnitBuffer;
};

class TestKindSrc : public TestSegSrc {
public:
    int kindValue = 7;
};

class TestLeafSrc : public TestKindSrc {
public:
    static inline int destroyed = 0;
    ~TestLeafSrc() override { ++destroyed; }
    int leafValue = 11;
};

using TestKindHndle = QKZ_TypedSegSrcHndle<TestKindSrc, QKZ_SegSrcHndle>;
using TestLeafHndle = QKZ_TypedSegSrcHndle<TestLeafSrc, TestKindHndle>;

}  // namespace vantro::test
