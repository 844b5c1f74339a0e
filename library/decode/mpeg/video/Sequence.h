// The MPEG-1/MPEG-2 video sequence header with the sequence extension (which makes a header
// MPEG-2) and the sequence display extension.
#pragma once

#include <cstdint>
#include <string>

#include "decode/mpeg/Layer.h"
#include "decode/pixel/ChromaFormat.h"
#include "kernel/BitStream.h"

class QKZ_Sequence : public QKZ_Location, public QKZ_Layer {
public:
    // Variable-rate markers of bit_rate.
    static constexpr int kVariableRate1 = 0x3FFFF;
    static constexpr int kVariableRate2 = 0x3FFFFFFF;

    QKZ_Sequence();
    QKZ_Sequence(int number, int subNumber, const QKZ_Offset& offset);
    QKZ_Sequence(const QKZ_Sequence& other);
    QKZ_Sequence& operator=(const QKZ_Sequence& other);
    ~QKZ_Sequence() override;

    // Layer operations. read stops at the first start code that is not an extension and puts
    // it back; write returns 0 for a header that was never made valid.
    int read(QKZ_RdBS& bs) override;
    int deserialize(const std::string& hex) override;
    int write(QKZ_WtBS& bs) override;
    void serialize(std::string& out) override;
    // The bytes write would produce.
    int writtenSize() const;

    // Both load flags, and each matrix whose (copied) load flag is set.
    void copyQuantMatrices(const QKZ_Sequence& other);

    // bit/s: bit_rate x 400, or 0 for the variable-rate marker.
    int getBitRate() const;
    // Sets bit_rate in units of 400 bit/s. 0 is refused with an error and stores the
    // variable-rate marker instead (getBitRate still answers 0).
    void setBitRate(int value);
    bool isProgressive() const { return !mpeg2 || progressive_sequence; }
    double getFrameRate() const;
    // frame_rate_code and, with `mpeg2Rates`, the extension codes of the nearest legal rate;
    // without it the extension codes become 0. The mpeg2 field is not changed.
    void setFrameRate(float rate, bool mpeg2Rates);
    // Code 2 also selects the 4:2:2 profile at main level.
    int setChromaFormat(int code);
    // vertical_size rounded up to 32 lines for an interlaced sequence, to 16 for a progressive
    // one.
    int codedHeight() const;
    // horizontal_size rounded up to 16.
    int codedWidth() const;

    // Equality of the coding parameters (the left operand's flags choose what is compared;
    // the frame-rate extension codes are not compared).
    bool sameParameters(const QKZ_Sequence& other) const;
    // sameParameters, and equal load flags and loaded matrices.
    bool operator==(const QKZ_Sequence& other) const;
    bool operator!=(const QKZ_Sequence& other) const { return !(*this == other); }

    static const char* videoFormatName(int code);
    static const char* colourPrimariesName(int code);
    static const char* transferCharacteristicsName(int code);
    static const char* matrixCoefficientsName(int code);

    int horizontal_size = 0;
    int vertical_size = 0;
    int aspect_ratio_information = 1;
    int frame_rate_code = 0;
    int bit_rate = 0;  // units of 400 bit/s
    int vbv_buffer_size = 0;
    bool constrained_parameters_flag = false;
    bool load_intra_quantiser_matrix = false;
    uint8_t intra_quantiser_matrix[64] = {};  // in bit-stream (zig-zag) order
    bool load_non_intra_quantiser_matrix = false;
    uint8_t non_intra_quantiser_matrix[64] = {};
    bool mpeg2 = false;
    uint8_t profile_and_level_indication = 0x48;
    bool progressive_sequence = true;
    int chroma_format = QKZ_CHROMA_420;  // a QKZ_ChromaFormat
    bool low_delay = false;
    int frame_rate_extension_n = 0;
    int frame_rate_extension_d = 0;
    bool hasDisplayExtension = false;
    int video_format = 5;
    bool colour_description = true;
    uint8_t colour_primaries = 2;
    uint8_t transfer_characteristics = 2;
    uint8_t matrix_coefficients = 2;
    int display_horizontal_size = 0;
    int display_vertical_size = 0;
    bool hasScalableExtension = false;
    // Zero bytes that write appends so that a header keeps the length it was read with.
    int stuffingCount = 0;

private:
    void resetSequenceExtension();
    void resetDisplayExtension();
    void copySequenceExtension(const QKZ_Sequence& other);
    void copyDisplayExtension(const QKZ_Sequence& other);
};

// "4:2:0", "4:2:2", "4:4:4" or "UNKNOWN".
const char* chromaFormatName(int code);
// Name of an aspect_ratio_information code, in its MPEG-2 (display aspect) or MPEG-1 (pixel
// aspect) meaning; codes outside the tables give "Reserved 0x<code>".
std::string aspectRatioName(int code, bool mpeg2);
// Output size of a frame: the size times the zoom, rounded; with `keepAspect` and aspect code
// 2, 3 or 4 the picture is widened (or heightened) to its display aspect ratio first.
int computeDisplayWidth(int width, int height, int aspectCode, bool keepAspect, float zoom);
int computeDisplayHeight(int width, int height, int aspectCode, bool keepAspect, float zoom);

// The largest pictures this program reads: MPEG-2 High level, 1920 x 1152. A sequence header
// that states more (a damaged or hostile one, over pictures of any size) is refused before
// anything of its size is allocated.
constexpr int kQkzMaxVideoWidth = 1920;
constexpr int kQkzMaxVideoHeight = 1152;
// Whether horizontal and vertical size lie within the limit above.
bool videoSizeReadable(int width, int height);
// The refusal's text: "The video is <w>x<h>, larger than 1920x1152, the largest size this
// program reads (MPEG-2 High level)."
std::string videoSizeRefusal(int width, int height);
