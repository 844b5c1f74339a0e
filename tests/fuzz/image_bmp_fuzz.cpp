// Fuzzes the BMP still reader: probe, Y'CbCr read in each chroma format, display images and
// the reader choice.
#include "decode/image/BMPImgFileReader.h"
#include "fuzz_support.h"

namespace {

// Compressed pictures above 4 million pixels take seconds to convert and are skipped
// (uncompressed ones must come with their whole raster, which the input length bounds).
bool declaresHugePicture(const uint8_t* data, size_t size) {
    if (size < 26) return false;
    int64_t w, h;
    if (le32(data + 14) == 12) {
        w = le16(data + 18);
        h = le16(data + 20);
    } else {
        w = int32_t(le32(data + 18));
        h = int32_t(le32(data + 22));
    }
    if (h < 0) h = -h;
    return w * h > 4000000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (declaresHugePicture(data, size)) return 0;
    const std::string& name = fuzzInputFile("bmp");
    if (!writeFuzzInput(name, data, size)) return 0;
    {
        QKZ_BMPImgFileReader reader;
        reader.setChromaFormat(int(size % 3) + 1);
        reader.canRead(name);
        reader.getYbrImage(name);
        reader.getRGBImage(name);
        reader.getXRGBImage(name);
        ImgFileReaderHndle handle(name);
    }
    qkzErrors().truncate(0);
    return 0;
}
