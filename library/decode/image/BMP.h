// One BMP file being read or written. Writing produces uncompressed 24-bit files with a
// 40-byte info header, rows bottom first. Reading takes 8-bit palette files (uncompressed or
// RLE8) and 24-bit files with an OS/2 (12-byte) or Windows (40 bytes or more) info header,
// rows stored bottom first or, for uncompressed files with a negative height, top first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "decode/image/ImageCommon.h"

class QKZ_BMP {
public:
    static constexpr int32_t kMaxSide = 16384;

    // Writing side: an object for a width x height picture, with no file yet.
    QKZ_BMP(int32_t width, int32_t height);
    // Reading side: parses the headers and the palette and leaves the file at the pixel data.
    // Failures are pushed onto the error stack (class "BMP", operation "BMP").
    explicit QKZ_BMP(const std::string& fileName);
    ~QKZ_BMP();
    QKZ_BMP(const QKZ_BMP&) = delete;
    QKZ_BMP& operator=(const QKZ_BMP&) = delete;

    // Opens fileName for writing and writes the 54 header bytes. 0, or -1 with a record.
    int writeHeader(const std::string& fileName);
    // Write the whole file from a pixel buffer of the named byte order whose rows are
    // rowLength pixels apart. 0, or -1 with a record.
    int writeRGB(const std::string& fileName, const uint8_t* pixels, int32_t rowLength);
    int writeBGR(const std::string& fileName, const uint8_t* pixels, int32_t rowLength);
    int writeXRGB(const std::string& fileName, const uint8_t* pixels, int32_t rowLength);
    int writeXBGR(const std::string& fileName, const uint8_t* pixels, int32_t rowLength);

    // True when the reading construction found a readable picture.
    bool isOpen() const { return file != nullptr && ready; }
    // The picture's number of rows (the absolute value of a top-first file's height).
    int32_t rows() const { return height < 0 ? -height : height; }
    // False (with "Cannot finish reading from " + name) when an uncompressed file is too short
    // for its declared raster; the padding after the last row is not required.
    bool rasterFits();
    // Writes the picture as R, G, B bytes, top row first, rows rowLength pixels apart.
    // 0, or -1 with "Cannot finish reading from " + name when the data ends early.
    int readPixels(uint8_t* destination, int64_t rowLength);

    // Header fields.
    uint32_t fileSize = 0;
    uint16_t reserved1 = 0;
    uint16_t reserved2 = 0;
    uint32_t dataOffset = 0;
    uint32_t headerSize = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 0;
    uint16_t bitsPerPixel = 0;
    uint32_t compression = 0;
    uint32_t imageSize = 0;
    uint32_t xPixelsPerMetre = 0;
    uint32_t yPixelsPerMetre = 0;
    uint32_t coloursUsed = 0;
    uint32_t importantColours = 0;
    int32_t paletteCount = 0;
    std::unique_ptr<uint8_t[]> palette;  // 256 entries of red, green, blue bytes; zero beyond those read
    FILE* file = nullptr;
    int64_t dataPosition = 0;
    QKZ_FileTime modified;  // modification time of the file read

private:
    template <int R, int G, int B, int Bytes>
    int writeRows(const std::string& fileName, const uint8_t* pixels, int32_t rowLength, const char* operation);
    bool parse(const std::string& fileName);
    void fail(const std::string& message, const char* operation);
    int readUncompressed24(uint8_t* destination, int64_t rowLength);
    int readUncompressed8(uint8_t* destination, int64_t rowLength);
    int readRLE8(uint8_t* destination, int64_t rowLength);

    std::string name;
    bool ready = false;
};
