#include "decode/mpeg/video/LeadingPictures.h"

#include "decode/mpeg/video/PictureCodes.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/Offset.h"

namespace {

constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;

}  // namespace

namespace qkz_video {

int undecodableLeadingFrames(QKZ_VidRdBS& bs) {
    const QKZ_Offset here = bs.getOffset();
    bs.rewind();
    bool inGOP = false;
    int iTr = -1;
    int leading = 0;
    for (;;) {
        const int code = bs.nextStartCode();
        if (code < 0) break;
        if (code == kGOPCode) {
            if (inGOP) break;
            bs.getBits(25);  // time code and marker
            const bool closed = bs.getBits(1) != 0;
            const bool broken = bs.getBits(1) != 0;
            if (closed && !broken) break;
            inGOP = true;
            continue;
        }
        // Pictures in front of the first GOP header have no frame numbers.
        if (code != kPictureCode || !inGOP) continue;
        const int tr = int(bs.getBits(10));
        const int type = int(bs.getBits(3));
        if (iTr < 0) {
            if (type != QKZ_PICTURE_I) break;
            iTr = tr;
            continue;
        }
        if (tr == iTr) continue;  // the I picture's second field
        if (type != QKZ_PICTURE_B || tr > iTr) break;
        ++leading;
    }
    bs.seek2(here);
    return leading > 0 ? iTr : 0;
}

std::string leadingFramesText(int count) {
    if (count == 1) return "1 B picture (frame 0)";
    return std::to_string(count) + " B pictures (frames 0 to " + std::to_string(count - 1) + ")";
}

std::string cutStartText(const std::string& name, int count) {
    return name + " begins with " + leadingFramesText(count) +
           " whose references lie before the file's start: they do not decode, and the cut starts at frame " +
           std::to_string(count) + ", the first picture that decodes.";
}

}  // namespace qkz_video
