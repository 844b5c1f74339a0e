// Fuzzes the JPEG still reader: probe, Y'CbCr read, display images and the reader choice.
#include "decode/image/JPEGImgFileReader.h"
#include "fuzz_support.h"

namespace {

// Pictures above 4 million pixels take seconds to decode and are skipped, as any frame
// header in the input may be the one the library uses.
bool declaresHugePicture(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 9 < size; ++i) {
        if (data[i] != 0xFF) continue;
        const uint8_t m = data[i + 1];
        if (m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC) continue;
        const uint64_t h = uint64_t(data[i + 5]) << 8 | data[i + 6];
        const uint64_t w = uint64_t(data[i + 7]) << 8 | data[i + 8];
        if (w * h > 4000000) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (declaresHugePicture(data, size)) return 0;
    const std::string& name = fuzzInputFile("jpg");
    if (!writeFuzzInput(name, data, size)) return 0;
    {
        QKZ_JPEGImgFileReader reader;
        reader.canRead(name);
        reader.getYbrImage(name);
        reader.getRGBImage(name);
        reader.getXBGRImage(name);
        ImgFileReaderHndle handle(name);
    }
    qkzErrors().truncate(0);
    return 0;
}
