// The cut detector ("cut"): the B pictures between two reference pictures vote. A B picture
// just before a cut is predicted forward, one just after it backward; the votes place the cut
// and a comparison of the DC images on both sides confirms it. An I picture that directly
// follows the previous reference is a candidate too. Each cut is a transition (f - 1, f, CUT).
#pragma once

#include "app/scd/Splitter.h"
#include "app/scd/VideoSegment.h"

#include <cstdint>
#include <vector>

class QKZ_CutSplitter : public QKZ_Splitter {
public:
    QKZ_CutSplitter();

    // threshold = 1 - 0.5 x sensitivity.
    void setSensitivity(float sensitivity) override;
    void start(QKZ_Clip* clip, QKZ_VidBSDecoder* decoder, QKZ_Probe* probe) override;
    void test(const QKZ_Picture& picture, int32_t frame) override;
    void reset() override;
    void finish() override;

    // True rejects a candidate cut between f - 1 and f: the DC images of both sides are the
    // same scene, or the picture keeps changing after it (motion, a flash). Candidates whose
    // images cannot be had, or whose score is above the confirm limit, are kept.
    bool isFalseCut(int32_t frame, float score);
    // (larger - smaller) / larger.
    static float voteRatio(int32_t larger, int32_t smaller);

    int32_t lastReference = 0;
    float backwardScore = 0.0f;
    float forwardScore = 0.0f;
    bool groupDone = false;
    bool firstB = true;
    int32_t forwardRun = 0;
    int32_t backwardRun = 0;
    int32_t direction = 0;  // +1 backward votes so far, -1 forward votes, 0 undecided
    int32_t blockCount = 0;
    float minimumDifference = 0.2f;
    float confirmLimit = 1.0f;
    // When set, every confirmed cut is also appended here, whether or not the clip takes it
    // (not owned).
    std::vector<QKZ_Transition>* confirmed = nullptr;

    // Mean, deviation and sum of a DC image (integer sums, population deviation).
    struct Moments {
        double mean = 0.0;
        double deviation = 0.0;
        int64_t sum = 0;
    };

private:
    void addCut(int32_t from, float score);
    // The moments of a frame's DC image: a frame's image depends on the coded data alone, so
    // those of the last few frames are kept (a candidate's frames are its neighbours').
    Moments momentsOf(int32_t frame, const int32_t* image);

    struct KeptMoments {
        int32_t frame = -1;
        Moments moments;
    };
    KeptMoments kept[4];
    int32_t nextKept = 0;
};
