// AC-3 bit stream: AC-3 carried in private stream 1 (0xBD) as substream 0x80..0x87, as DVD
// program streams and VOB files carry it, or an AC-3 elementary stream.
//
// A frame is accepted only when another header follows it at the distance its header gives
// (a sync word, then the same fscod and a frame size code of the table), or the input ends
// right after it. On an MPEG-2 program stream the packet reader is replaced by a VOB reader,
// which knows the substreams.
#pragma once

#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"

class QKZ_AC3RdBS : public QKZ_AudRdBS {
public:
    // Selector of the first AC-3 substream met.
    static constexpr int kFirstSubstream = 258;
    static constexpr int64_t kLockOnSpan = 2000000;

    // Substream 0x80..0x87, 258 (the first found) or -0xC0 (any, taken as 258) of the input.
    QKZ_AC3RdBS(const std::string& name, int substream);
    // Over a given filler (not owned), probed.
    QKZ_AC3RdBS(QKZ_BufferFiller* filler, int substream);
    // The same with the systems format given (0 lets the probe decide).
    QKZ_AC3RdBS(const std::string& name, QKZ_SystemsFormat format, int substream);
    // The substream of the input of another packet bit stream (its filler cloned).
    QKZ_AC3RdBS(QKZ_PktRdBS& other, int substream);
    ~QKZ_AC3RdBS() override;

    // Frame length in bytes from the fscod / frmsizecod byte; -1 for fscod 3 or frmsizecod
    // above 37.
    static int frameLengthFromCode(int code);

    bool isAC3() override { return true; }
    QKZ_Offset findNextFrame(int64_t from, int64_t to) override;
    int getAudioParams(QKZ_AudioParams& params, int64_t from) override;

    int substreamId = 0;

protected:
    void commonInit(int substream);
    // With the cursor on a 0x0B byte at loc: whether 0x77 follows. On true the cursor stands
    // on the 0x0B again; on false it stands on the byte after the 0x0B.
    bool syncAt(const QKZ_Offset& loc);
    // Reads the two bytes after a frame: 1 for a sync word, 0 for the end of the input right
    // after the frame, -1 otherwise.
    int syncAfter();
    // After a sync word that follows a frame: whether the rest of the header agrees with the
    // frame (the same fscod, a frmsizecod of the table); true when the data ends first.
    bool nextAgrees(const QKZ_AC3Frame& frame);
};
