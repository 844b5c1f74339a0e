// The pictures of a whole edit decision list as one picture source: every picture of the edit
// at one output size and chroma format, the picture parts of the list's entries laid end to
// end by their frame counts.
//
// Parts: a cut gives its file's range; a fade its fade; a blank black; a transition its leading
// cut, the dissolve or wipe, and its trailing cut (only when the transition's mode has
// pictures). A transition of another type, a wipe code no factory takes, and an effect or key
// entry show black in their place, with the record "Unknown transition type.".
//
// A part's source is created when a request reaches it and released when a request leaves
// it. A part whose source cannot be built keeps its place with null pictures; the records stay
// on the stack. Pictures past the last part, up to the list's frame count, are black when the
// list has pictures, else null.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "edit/sources/YbrImgSrc.h"
#include "kernel/TimeCode.h"

class QKZ_EDLYbrImgSrc : public QKZ_YbrImgSrc {
public:
    QKZ_EDLYbrImgSrc();
    ~QKZ_EDLYbrImgSrc() override;

    // Copies the valid entries of list into the source's own list; numFrames becomes the
    // list's frame count.
    void addEntries(const QKZ_EDL& list);

    int getWidth() override;
    int getHeight() override;
    int getPaddedWidth() override;
    int getPaddedHeight() override;
    int getChromaWidth() override;
    int getChromaHeight() override;
    int getChromaFormat() override;
    // Picture i of the edit, null outside 0 .. getNumFrames() - 1 and for a part that has no
    // picture i. Valid until the next getImage or setOutputSize.
    QKZ_YbrImage* getImage(int i) override;
    // The output size (values below 1: the list's video size); the parts are built again.
    virtual void setOutputSize(int width, int height);

    // Lays out the parts from the own list; false when a part could not be described (its
    // record on the stack).
    bool buildEntrySources();

    struct PartInfo {
        int kind = 0;  // 0 file range, 1 fade in, 2 fade out, 3 dissolve, 4 wipe, 5 black
        int frames = 0;
    };
    std::vector<PartInfo> getParts();

private:
    struct Part {
        int kind = 0;
        int wipeCode = 0;
        std::string file1, file2;
        TimeCode in1, out1, in2, out2;
        QKZ_TCFrameRate rate;
        int frames = 0;
        std::string overlay, overlay1, overlay2;
        QKZ_OverlayInfo overlayInfo, overlay1Info, overlay2Info;
    };

    void addCut(const QKZ_EDLEntry& entry, const std::string& file, const TimeCode& in, const TimeCode& out,
                const QKZ_TCFrameRate& rate, const std::string& overlay, const QKZ_OverlayInfo& info);
    void addTransition(const QKZ_EDLEntry& entry);
    void addBlack(int frames);
    QKZ_YbrImgSrcHndle makeSource(const Part& part);
    void ensureBuilt();

    std::unique_ptr<QKZ_EDL> edl;
    std::vector<Part> parts;
    QKZ_YbrImgSrcHndle current;
    int currentPart = -1;
    int currentStart = -1;
    int currentEnd = -1;
    QKZ_YbrImgSrcHndle tail;  // black past the last part
    bool chromaForced = false;
    int requestedWidth = -1;
    int requestedHeight = -1;
    bool built = false;
    bool hasPictures = false;
    float listRate = 0.0f;
    bool listDrop = false;
};

class QKZ_EDLYbrImgSrcHndle : public QKZ_YbrImgSrcHndle {
public:
    QKZ_EDLYbrImgSrcHndle() = default;
    explicit QKZ_EDLYbrImgSrcHndle(QKZ_EDLYbrImgSrc* source) : QKZ_YbrImgSrcHndle(source) {}
    QKZ_EDLYbrImgSrc* edlSrc() const { return static_cast<QKZ_EDLYbrImgSrc*>(src()); }
};

QKZ_EDLYbrImgSrcHndle createEDLYbrImgSrc();
