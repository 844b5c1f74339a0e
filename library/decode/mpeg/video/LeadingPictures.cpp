#include "decode/mpeg/video/LeadingPictures.h"

#include "decode/mpeg/video/PictureCodes.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/Offset.h"

namespace {

constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;

}  // namespace

namespace qkz_video {

namespace {

// From just after a GOP header: the temporal reference of the GOP's I picture when it is the
// first picture and B pictures displayed before it follow it, else 0.
int leadingBFrames(QKZ_VidRdBS& bs) {
    int iTr = -1;
    int leading = 0;
    for (;;) {
        const int code = bs.nextStartCode();
        if (code < 0 || code == kGOPCode) break;
        if (code != kPictureCode) continue;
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
    return leading > 0 ? iTr : 0;
}

// Reads closed_gop and broken_link of the GOP header whose start code was just read.
void readGOPFlags(QKZ_VidRdBS& bs, bool& closed, bool& broken) {
    bs.getBits(25);  // time code and marker
    closed = bs.getBits(1) != 0;
    broken = bs.getBits(1) != 0;
}

}  // namespace

int undecodableLeadingFrames(QKZ_VidRdBS& bs) {
    const QKZ_Offset here = bs.getOffset();
    bs.rewind();
    int leading = 0;
    for (;;) {
        // Pictures in front of the first GOP header have no frame numbers.
        const int code = bs.nextStartCode();
        if (code < 0) break;
        if (code != kGOPCode) continue;
        bool closed = false, broken = false;
        readGOPFlags(bs, closed, broken);
        if (!closed || broken) leading = leadingBFrames(bs);
        break;
    }
    bs.seek2(here);
    return leading;
}

int brokenLinkLeadingFrames(QKZ_VidRdBS& bs, const QKZ_Offset& gopHeader) {
    const QKZ_Offset here = bs.getOffset();
    bs.seek2(gopHeader);
    int leading = 0;
    if (bs.getByte() == kGOPCode) {
        bool closed = false, broken = false;
        readGOPFlags(bs, closed, broken);
        if (broken) leading = leadingBFrames(bs);
    }
    bs.seek2(here);
    return leading;
}

std::string leadingFramesText(int count, int64_t first) {
    if (count == 1) return "1 B picture (frame " + std::to_string(first) + ")";
    return std::to_string(count) + " B pictures (frames " + std::to_string(first) + " to " +
           std::to_string(first + count - 1) + ")";
}

std::string cutStartText(const std::string& name, int count) {
    return name + " begins with " + leadingFramesText(count) +
           " whose references lie before the file's start: they do not decode, and the cut starts at frame " +
           std::to_string(count) + ", the first picture that decodes.";
}

std::string brokenLinkCutText(const std::string& name, int64_t first, int count) {
    return name + " has " + leadingFramesText(count, first) +
           " after a broken link, whose references are not in the file: they do not decode, and the cut starts at "
           "frame " + std::to_string(first + count) + ", the first picture that decodes.";
}

std::string noPictureInSpanText(const std::string& name, int64_t from, int64_t to, int count) {
    return "The span from frame " + std::to_string(from) + " up to frame " + std::to_string(to) + " of " + name +
           " holds no picture that decodes: the file begins with " + leadingFramesText(count) +
           " whose references lie before the file's start; the first picture that decodes is frame " +
           std::to_string(count) + ".";
}

std::string brokenLinkSpanText(const std::string& name, int64_t from, int64_t to, int64_t first, int count) {
    return "The span from frame " + std::to_string(from) + " up to frame " + std::to_string(to) + " of " + name +
           " holds no picture that decodes: " + leadingFramesText(count, first) +
           " after a broken link have no references in the file; the first picture that decodes is frame " +
           std::to_string(first + count) + ".";
}

}  // namespace qkz_video
