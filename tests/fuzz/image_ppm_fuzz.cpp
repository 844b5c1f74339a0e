// Fuzzes the PPM still reader: probe, Y'CbCr read in each chroma format, display images and
// the reader choice.
#include "decode/image/PPMImgFileReader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& name = fuzzInputFile("ppm");
    if (!writeFuzzInput(name, data, size)) return 0;
    {
        QKZ_PPMImgFileReader reader;
        reader.setChromaFormat(int(size % 3) + 1);
        reader.canRead(name);
        reader.getYbrImage(name);
        reader.getBGRImage(name);
        reader.getXBGRImage(name);
        ImgFileReaderHndle handle(name);
    }
    qkzErrors().truncate(0);
    return 0;
}
