// The video parameters of a source: its MPEG version, the time code of its first group of
// pictures, a copy of its sequence header, and a set of requested parameters (size, aspect code,
// frame rate, bit rate, scan and chroma format).
//
// Two views live side by side: describe, diffVidInfo, diffDisplayExtension and sameFormat read
// the embedded sequence; applyToSequence writes the requested fields into it, and
// setFromSequence fills the requested fields from a sequence.
#pragma once

#include <string>

#include "decode/mpeg/video/Sequence.h"
#include "kernel/TimeCode.h"

class QKZ_VidInfo {
public:
    QKZ_VidInfo() = default;
    QKZ_VidInfo(const QKZ_VidInfo& other) = default;
    QKZ_VidInfo& operator=(const QKZ_VidInfo& other);

    // Same version and equal sequence headers (quantiser matrices included).
    bool sameFormat(const QKZ_VidInfo& other) const;
    // Copies the sequence and takes the requested fields from it.
    void setFromSequence(const QKZ_Sequence& s);
    // 0 when the requested fields are usable, -1 otherwise.
    int isValid() const;
    // Writes the requested fields into the sequence; returns setChromaFormat's result.
    int applyToSequence();
    // Appends a one-line description of the sequence ("MPEG-2; 720*576; asp_ratio=...").
    void describe(std::string& text) const;

    int version = 0;  // 1 MPEG-1, 2 MPEG-2
    TimeCode gop0TimeCode;
    QKZ_Sequence sequence;
    int width = 0;
    int height = 0;
    int aspectCode = 0;
    float frameRate = 0.0f;
    int bitRate = 0;  // bit/s; 0 for variable rate or not given
    bool progressive = true;
    int chromaFormat = QKZ_CHROMA_420;
    // Which field an interlaced picture shows first (top_field_first of the pictures): the
    // pictures an edit codes say what its copies say. Not part of the sequence, so neither
    // compared nor written into it; a progressive sequence shows no fields and ignores it.
    bool topFieldFirst = true;
};

// Appends to textA and textB the values of the parameters in which a and b differ and returns
// how many differ. Versions that differ end the comparison at once; scan, chroma format and
// display extension are compared for MPEG-2 only.
int diffVidInfo(const QKZ_VidInfo& a, const QKZ_VidInfo& b, std::string& textA, std::string& textB,
                bool withBitRate, bool withChromaFormat, bool withDisplayExtension);
// The same for the four fields of the sequence display extension.
int diffDisplayExtension(const QKZ_VidInfo& a, const QKZ_VidInfo& b, std::string& textA, std::string& textB);
