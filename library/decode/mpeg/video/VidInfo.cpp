/*
 * Keeps a source's embedded sequence header and its separately requested parameters, moves values
 * between the two, and turns the sequence into text. setFromSequence and applyToSequence are the
 * two directions of that transfer, and isValid looks at the requested side only, so a caller runs
 * it before applying. The describing and comparing functions read the sequence together with the
 * version, so changed requested fields show up there only after applyToSequence. Comparisons
 * collect their items through DiffTexts, which appends to the caller's strings and counts the
 * differences.
 */
#include "decode/mpeg/video/VidInfo.h"

#include <cstdio>

#include "decode/pixel/ChromaFormat.h"

namespace {

const char* versionName(int version) {
    switch (version) {
        case 1: return "MPEG-1";
        case 2: return "MPEG-2";
        default: return "UNKNOWN";
    }
}

// The pattern must hold a single conversion that fits a double, and the overload below needs one
// for an int. Text beyond 63 characters is cut off by snprintf.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string format(const char* pattern, int value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string sizeText(const QKZ_Sequence& s) {
    return format("%d", s.horizontal_size) + "*" + format("%d", s.vertical_size);
}

// Collects the items of a comparison, "; " between them.
struct DiffTexts {
    std::string& a;
    std::string& b;
    // Counts the items added through this object, so text already in the caller's strings gets no
    // separator before the first item.
    int count = 0;

    void add(const std::string& itemA, const std::string& itemB) {
        if (count != 0) {
            a += "; ";
            b += "; ";
        }
        a += itemA;
        b += itemB;
        ++count;
    }
};

}  // namespace

// Copies member by member, whereas the copy constructor is defaulted: a field added to the class
// must be added here too, or assignment will leave the old value in place.
QKZ_VidInfo& QKZ_VidInfo::operator=(const QKZ_VidInfo& other) {
    if (this == &other) return *this;
    version = other.version;
    gop0TimeCode = other.gop0TimeCode;
    sequence = other.sequence;
    width = other.width;
    height = other.height;
    aspectCode = other.aspectCode;
    frameRate = other.frameRate;
    bitRate = other.bitRate;
    progressive = other.progressive;
    chromaFormat = other.chromaFormat;
    topFieldFirst = other.topFieldFirst;
    return *this;
}

// The requested fields do not take part, so two records with different width or bitRate still
// match while their sequences are equal.
bool QKZ_VidInfo::sameFormat(const QKZ_VidInfo& other) const {
    return version == other.version && sequence == other.sequence;
}

void QKZ_VidInfo::setFromSequence(const QKZ_Sequence& s) {
    sequence = s;
    version = s.mpeg2 ? 2 : 1;
    width = s.horizontal_size;
    height = s.vertical_size;
    aspectCode = s.aspect_ratio_information;
    frameRate = static_cast<float>(s.getFrameRate());
    bitRate = s.getBitRate();
    // MPEG-1 counts as progressive whatever the flag says; MPEG-2 does so only with
    // progressive_sequence set. The time code and topFieldFirst keep their earlier values, as the
    // sequence does not supply them here.
    progressive = !(s.mpeg2 && !s.progressive_sequence);
    chromaFormat = s.chroma_format;
}

int QKZ_VidInfo::isValid() const {
    if (version != 1 && version != 2) return -1;
    if (width < 1 || width > 16383 || height < 1 || height > 16383) return -1;
    if (aspectCode < 1 || aspectCode > 14) return -1;
    // Written as a negated range so that a NaN, which fails both comparisons, is rejected as well.
    if (!(frameRate > 0.0f && frameRate <= 240.0f)) return -1;
    if (chromaFormat < QKZ_CHROMA_420 || chromaFormat > QKZ_CHROMA_444) return -1;
    return 0;
}

// Does not call isValid itself and marks the sequence valid regardless, so the requested fields
// should be checked beforehand. Only the chroma format step reports a result.
int QKZ_VidInfo::applyToSequence() {
    sequence.mpeg2 = version == 2;
    // A display extension describes the source, not the coded result; an MPEG-1 header can
    // carry none at all.
    sequence.hasDisplayExtension = false;
    sequence.horizontal_size = width;
    sequence.vertical_size = height;
    sequence.valid = true;
    sequence.aspect_ratio_information = aspectCode;
    sequence.setFrameRate(frameRate, false);
    // The rate is passed on in units of 400 bit/s: 8000000 becomes 20000.
    sequence.setBitRate(bitRate / 400);
    sequence.progressive_sequence = progressive;
    return sequence.setChromaFormat(chromaFormat);
}

void QKZ_VidInfo::describe(std::string& text) const {
    const QKZ_Sequence& s = sequence;
    std::string line = versionName(version);
    line += "; " + sizeText(s);
    line += "; asp_ratio=" + aspectRatioName(s.aspect_ratio_information, version == 2);
    line += "; " + format("%.2f fps", s.getFrameRate());
    // A rate of 0 stands for variable rate and is printed as VBR instead of a number.
    const int bps = s.getBitRate();
    line += "; " + (bps == 0 ? std::string("VBR") : format("%d bps", bps));
    // For other versions the line ends after the bit rate; the display extension names appear only
    // when the sequence has that extension.
    if (version == 2) {
        line += s.isProgressive() ? "; progressive" : "; interlaced";
        line += std::string("; ") + chromaFormatName(s.chroma_format);
        if (s.hasDisplayExtension) {
            line += std::string("; vid_fmt=") + QKZ_Sequence::videoFormatName(s.video_format);
            line += std::string("; col_prm=") + QKZ_Sequence::colourPrimariesName(s.colour_primaries);
            line += std::string("; txf_char=") + QKZ_Sequence::transferCharacteristicsName(s.transfer_characteristics);
            line += std::string("; mtx_coef=") + QKZ_Sequence::matrixCoefficientsName(s.matrix_coefficients);
        }
    }
    text += line;
}

int diffVidInfo(const QKZ_VidInfo& a, const QKZ_VidInfo& b, std::string& textA, std::string& textB,
                bool withBitRate, bool withChromaFormat, bool withDisplayExtension) {
    DiffTexts diff{textA, textB};
    if (a.version != b.version) {
        diff.add(versionName(a.version), versionName(b.version));
        // The remaining parameters are not compared, so the result is 1 however many of them
        // differ.
        return 1;
    }
    const QKZ_Sequence& sa = a.sequence;
    const QKZ_Sequence& sb = b.sequence;
    // Versions are equal from here on, so one flag serves both sides.
    const bool mpeg2 = a.version == 2;

    if (sa.horizontal_size != sb.horizontal_size || sa.vertical_size != sb.vertical_size)
        diff.add(sizeText(sa), sizeText(sb));
    if (sa.aspect_ratio_information != sb.aspect_ratio_information)
        diff.add("asp_ratio=" + aspectRatioName(sa.aspect_ratio_information, mpeg2),
                 "asp_ratio=" + aspectRatioName(sb.aspect_ratio_information, mpeg2));
    // Compared as float, the precision in which frameRate is stored. Rates that differ can still
    // print alike: 23.976 and 23.98 both give "23.98 fps".
    const float rateA = static_cast<float>(sa.getFrameRate());
    const float rateB = static_cast<float>(sb.getFrameRate());
    if (rateA != rateB) diff.add(format("%.2f fps", static_cast<double>(rateA)), format("%.2f fps", static_cast<double>(rateB)));
    if (withBitRate && sa.getBitRate() != sb.getBitRate())
        diff.add(format("%d bps", sa.getBitRate()), format("%d bps", sb.getBitRate()));
    if (!mpeg2) return diff.count;

    if (sa.isProgressive() != sb.isProgressive())
        diff.add(sa.isProgressive() ? "progressive" : "interlaced", sb.isProgressive() ? "progressive" : "interlaced");
    if (withChromaFormat && sa.chroma_format != sb.chroma_format)
        diff.add(chromaFormatName(sa.chroma_format), chromaFormatName(sb.chroma_format));
    if (withDisplayExtension) {
        // diffDisplayExtension starts its own count at 0 and would put no separator before its
        // first item, so its text is gathered apart and joined here. If the size and
        // colour_primaries differ, textA gains "720*576", then "; ", then the col_prm item, and
        // the count ends at 2.
        std::string extA;
        std::string extB;
        const int n = diffDisplayExtension(a, b, extA, extB);
        if (n > 0) {
            if (diff.count != 0) {
                textA += "; ";
                textB += "; ";
            }
            textA += extA;
            textB += extB;
            diff.count += n;
        }
    }
    return diff.count;
}

int diffDisplayExtension(const QKZ_VidInfo& a, const QKZ_VidInfo& b, std::string& textA, std::string& textB) {
    const QKZ_Sequence& sa = a.sequence;
    const QKZ_Sequence& sb = b.sequence;
    // One extension is enough to go on: the four fields are then compared as they stand in both
    // sequences, including the one whose flag is off. The presence of the extension is not itself
    // counted as a difference.
    if (!sa.hasDisplayExtension && !sb.hasDisplayExtension) return 0;
    DiffTexts diff{textA, textB};
    if (sa.video_format != sb.video_format)
        diff.add(std::string("vid_fmt=") + QKZ_Sequence::videoFormatName(sa.video_format),
                 std::string("vid_fmt=") + QKZ_Sequence::videoFormatName(sb.video_format));
    if (sa.colour_primaries != sb.colour_primaries)
        diff.add(std::string("col_prm=") + QKZ_Sequence::colourPrimariesName(sa.colour_primaries),
                 std::string("col_prm=") + QKZ_Sequence::colourPrimariesName(sb.colour_primaries));
    if (sa.transfer_characteristics != sb.transfer_characteristics)
        diff.add(std::string("txf_char=") + QKZ_Sequence::transferCharacteristicsName(sa.transfer_characteristics),
                 std::string("txf_char=") + QKZ_Sequence::transferCharacteristicsName(sb.transfer_characteristics));
    if (sa.matrix_coefficients != sb.matrix_coefficients)
        diff.add(std::string("mtx_coef=") + QKZ_Sequence::matrixCoefficientsName(sa.matrix_coefficients),
                 std::string("mtx_coef=") + QKZ_Sequence::matrixCoefficientsName(sb.matrix_coefficients));
    return diff.count;
}
