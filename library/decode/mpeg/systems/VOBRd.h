// DVD VOB reader: the program stream reader taking only MPEG-2 packets of its stream and, for
// private stream 1 (0xBD), only the packets of one substream, without its substream header.
#pragma once

#include "decode/mpeg/systems/PSRd.h"

// Substream class selectors: the first substream id of the class met in the stream is taken.
inline constexpr int QKZ_SUBSTREAM_SUBPICTURE = 257;  // 0x20..0x3F
inline constexpr int QKZ_SUBSTREAM_AC3 = 258;         // 0x80..0x87
inline constexpr int QKZ_SUBSTREAM_DTS = 259;         // 0x88..0x8F
inline constexpr int QKZ_SUBSTREAM_LPCM = 260;        // 0xA0..0xA7

class QKZ_VOBRd : public QKZ_PSRd {
public:
    // Format 8 for stream 0xBD, else 4. Pushes "Cannot locate VOB packets." when no packet of
    // the stream lies in the first 1,000,000 bytes; the reader is made all the same.
    QKZ_VOBRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int streamId, int substream);
    ~QKZ_VOBRd() override;

    int fillPESBuffer() override;

    // The substream id read (or still the selector when none of its class was met).
    int substream() const override { return substream_; }

    // Bytes of the substream header in front of the data of a substream id.
    static int substreamHeaderLength(int sub);

private:
    int substream_;
};
