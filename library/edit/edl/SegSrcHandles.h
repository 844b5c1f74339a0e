// STAND-IN for the segment-source handles of the editor (edit/segment/SegmentSrc.h), which is
// written beside the edit decision list and is not on this branch yet. Entries only hold,
// copy and release these handles, so a minimal form is enough here. When the two meet, the
// body of this file becomes
//     #include "edit/segment/SegmentSrc.h"
// and nothing else changes.
#pragma once

#include "kernel/Handle.h"

class QKZ_SegmentSrc {
public:
    virtual ~QKZ_SegmentSrc() = default;
};

class QKZ_SegSrcHndle : public QKZ_Handle<QKZ_SegmentSrc> {
public:
    QKZ_SegSrcHndle() = default;
    explicit QKZ_SegSrcHndle(QKZ_SegmentSrc* source) : QKZ_Handle<QKZ_SegmentSrc>(source) {}
};

class QKZ_VidSegSrcHndle : public QKZ_SegSrcHndle {
public:
    using QKZ_SegSrcHndle::QKZ_SegSrcHndle;
};

class QKZ_AudSegSrcHndle : public QKZ_SegSrcHndle {
public:
    using QKZ_SegSrcHndle::QKZ_SegSrcHndle;
};

class PrvSegSrcHndle : public QKZ_SegSrcHndle {
public:
    using QKZ_SegSrcHndle::QKZ_SegSrcHndle;
};
