/*
 * Converts pixel buffers to 24-bit BMP files and BMP files back to R, G, B rows. The public
 * writers share one template, which writes the header, sends the converted rows out in chunks and
 * closes the file. For reading, the constructor runs parse, which checks the headers, loads the
 * palette and records where the pixel data begin; readPixels later seeks to that position and
 * picks a decoder by depth and compression. Only a successful parse sets ready, so isOpen must
 * hold before pixels can be read.
 */
#include "decode/image/BMP.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "decode/image/ImageCommon.h"
#include "decode/pixel/BgrRows.h"
#include "kernel/ErrorStack.h"

namespace {

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Low half first, so together with put16 the bytes come out little-endian on any host: 54 is
// stored as 54, 0, 0, 0.
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

// Skips count bytes forward; false when the position cannot be set.
bool skipBytes(FILE* file, int64_t count) {
    // A zero or negative count succeeds without moving. Seeking past the end of a file also
    // succeeds, so a truncated file is noticed only by a later read or by rasterFits.
    return count <= 0 || fseeko(file, off_t(count), SEEK_CUR) == 0;
}

const char* const kWriteFailed = "Failed to write BMP to file.";

}  // namespace

// ---- writing ----

QKZ_BMP::QKZ_BMP(int32_t w, int32_t h) : width(w), height(h) {}

QKZ_BMP::~QKZ_BMP() {
    // A failed parse or a failed header write leaves the file open, and it is closed here.
    if (file) std::fclose(file);
}

int QKZ_BMP::writeHeader(const std::string& fileName) {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    file = std::fopen(fileName.c_str(), "wb");
    if (!file) {
        qkzErrors().push("Cannot open file " + fileName + " for writing.", "BMP", "writeHeader", 0, "");
        return -1;
    }
    // Rows fill whole 32-bit words: width 5 gives 120 bits, (120 + 31) / 32 = 4 words, 16 bytes.
    // This must agree with rowBytes in writeRows, or the sizes in the header would not match the
    // data.
    const uint32_t rowBytes = uint32_t(((24 * int64_t(width) + 31) / 32) * 4);
    imageSize = uint32_t(int64_t(height) * rowBytes);
    fileSize = imageSize + 54;
    reserved1 = reserved2 = 0;
    dataOffset = 54;
    headerSize = 40;
    planes = 1;
    bitsPerPixel = 24;
    compression = 0;
    xPixelsPerMetre = yPixelsPerMetre = 2952;
    coloursUsed = importantColours = 0;

    uint8_t h[54];
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, fileSize);
    put16(h + 6, reserved1);
    put16(h + 8, reserved2);
    put32(h + 10, dataOffset);
    put32(h + 14, headerSize);
    put32(h + 18, uint32_t(width));
    put32(h + 22, uint32_t(height));
    put16(h + 26, planes);
    put16(h + 28, bitsPerPixel);
    put32(h + 30, compression);
    put32(h + 34, imageSize);
    put32(h + 38, xPixelsPerMetre);
    put32(h + 42, yPixelsPerMetre);
    put32(h + 46, coloursUsed);
    put32(h + 50, importantColours);
    if (std::fwrite(h, 1, sizeof h, file) != sizeof h) {
        qkzErrors().push(kWriteFailed, "Error writing header", "BMP", "writeHeader", 0, "");
        return -1;
    }
    return 0;
}

// R, G and B are the byte offsets of the colours in a source pixel and Bytes is the pixel's size,
// so <1, 2, 3, 4> passes over a leading byte.
template <int R, int G, int B, int Bytes>
int QKZ_BMP::writeRows(const std::string& fileName, const uint8_t* pixels, int32_t rowLength,
                       const char* operation) {
    // Checked before the file is opened, so an empty image does not truncate an existing file.
    if (width < 1 || height < 1 || !pixels) {
        qkzErrors().push(kWriteFailed, "Empty image", "BMP", operation, 0, "");
        return -1;
    }
    if (writeHeader(fileName) != 0) return -1;
    // Each row is followed by (width mod 4) zero bytes, which pads 3 x width to 4 bytes. Rows
    // are gathered into chunks of about 256 KiB, so a frame goes out in a few large writes.
    const size_t pixelBytes = size_t(width) * 3;
    const size_t rowBytes = pixelBytes + size_t(width % 4);
    // A row longer than 256 KiB still gets a chunk of its own. At width 720 a row is 2160 bytes
    // and a chunk holds 262144 / 2160 = 121 rows.
    const size_t rowsPerChunk = std::max<size_t>(1, (size_t(1) << 18) / rowBytes);
    // The zero fill supplies the row padding. Rows start at multiples of rowBytes, so the padding
    // falls at the same offsets each time the chunk is reused.
    std::vector<uint8_t> chunk(rowsPerChunk * rowBytes, 0);
    const size_t stride = size_t(rowLength) * Bytes;
    size_t filled = 0;
    // A positive height in the header means bottom row first, so the buffer is walked from its
    // last row up.
    for (int32_t r = height - 1; r >= 0; --r) {
        qkz_pixel::rowToBGR<R, G, B, Bytes>(pixels + size_t(r) * stride, chunk.data() + filled, width);
        filled += rowBytes;
        // Row 0 also flushes a chunk that is only partly filled.
        if ((filled == chunk.size() || r == 0) && std::fwrite(chunk.data(), 1, filled, file) != filled) {
            qkzErrors().push(kWriteFailed, "Error writing row " + std::to_string(r), "BMP", operation, 0, "");
            std::fclose(file);
            file = nullptr;
            return -1;
        }
        if (filled == chunk.size()) filled = 0;
    }
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show up here.
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (!closed) {
        qkzErrors().push(kWriteFailed, "Error closing file", "BMP", operation, 0, "");
        return -1;
    }
    return 0;
}

int QKZ_BMP::writeRGB(const std::string& fileName, const uint8_t* pixels, int32_t rowLength) {
    return writeRows<0, 1, 2, 3>(fileName, pixels, rowLength, "writeRGB");
}

int QKZ_BMP::writeBGR(const std::string& fileName, const uint8_t* pixels, int32_t rowLength) {
    return writeRows<2, 1, 0, 3>(fileName, pixels, rowLength, "writeBGR");
}

int QKZ_BMP::writeXRGB(const std::string& fileName, const uint8_t* pixels, int32_t rowLength) {
    return writeRows<1, 2, 3, 4>(fileName, pixels, rowLength, "writeXRGB");
}

int QKZ_BMP::writeXBGR(const std::string& fileName, const uint8_t* pixels, int32_t rowLength) {
    return writeRows<3, 2, 1, 4>(fileName, pixels, rowLength, "writeXBGR");
}

// ---- reading ----

QKZ_BMP::QKZ_BMP(const std::string& fileName) : name(fileName) { ready = parse(fileName); }

void QKZ_BMP::fail(const std::string& message, const char* operation) {
    qkzErrors().push(message, "BMP", operation, 0, "");
}

// Reads in stages, because the header size at offset 14 decides the layout of the fields after it.
// The order of the checks decides which message a bad file gets.
bool QKZ_BMP::parse(const std::string& fileName) {
    const std::string notLegal = fileName + " is not a legal BMP file.";
    file = qkzOpenRegularFile(fileName, &modified);
    if (!file) {
        fail("Cannot open file " + fileName + " for reading.", "BMP");
        return false;
    }
    uint8_t h[54];
    // The signature is read alone, so a file of another type gets a different message from a
    // damaged BMP.
    if (std::fread(h, 1, 2, file) != 2 || h[0] != 'B' || h[1] != 'M') {
        fail(fileName + " is not a BMP file.", "BMP");
        return false;
    }
    if (std::fread(h + 2, 1, 16, file) != 16) {
        fail(notLegal, "BMP");
        return false;
    }
    fileSize = get32(h + 2);
    reserved1 = uint16_t(get16(h + 6));
    reserved2 = uint16_t(get16(h + 8));
    dataOffset = get32(h + 10);
    headerSize = get32(h + 14);
    // The 12-byte header has 16-bit sizes and no compression field, so its height cannot be
    // negative and its rows are taken as bottom first.
    const bool os2 = headerSize == 12;
    if (os2) {
        if (std::fread(h + 18, 1, 8, file) != 8) {
            fail(notLegal, "BMP");
            return false;
        }
        width = int32_t(get16(h + 18));
        height = int32_t(get16(h + 20));
        planes = uint16_t(get16(h + 22));
        bitsPerPixel = uint16_t(get16(h + 24));
        compression = 0;
        imageSize = uint32_t(((int64_t(bitsPerPixel) * planes * width + 31) / 32) * 4 * height);
        xPixelsPerMetre = yPixelsPerMetre = coloursUsed = importantColours = 0;
    } else if (headerSize >= 40) {
        if (std::fread(h + 18, 1, 36, file) != 36) {
            fail(notLegal, "BMP");
            return false;
        }
        width = int32_t(get32(h + 18));
        height = int32_t(get32(h + 22));
        planes = uint16_t(get16(h + 26));
        bitsPerPixel = uint16_t(get16(h + 28));
        compression = get32(h + 30);
        imageSize = get32(h + 34);
        xPixelsPerMetre = get32(h + 38);
        yPixelsPerMetre = get32(h + 42);
        coloursUsed = get32(h + 46);
        importantColours = get32(h + 50);
    } else {
        fail(notLegal, "BMP");
        return false;
    }

    const unsigned bits = bitsPerPixel;
    // Illegal combinations are told apart from depths that are merely unsupported: 4 bits with
    // compression 1 is not legal, while 4 bits with compression 0 falls through to the next check.
    if (((bits == 1 || bits == 24) && compression != 0) || (bits == 4 && compression == 1) ||
        (bits == 8 && compression > 1)) {
        fail(notLegal, "BMP");
        return false;
    }
    if (bits != 8 && bits != 24) {
        fail("Do not support " + std::to_string(bits) + " bit images", "BMP");
        return false;
    }
    // The bound on coloursUsed keeps the palette loop below inside its 256 entries.
    if (width < 1 || height == 0 || (bits == 8 && coloursUsed > 256) || (height < 0 && compression != 0)) {
        fail(notLegal, "BMP");
        return false;
    }
    // Must come before rows() is used, since negating the smallest 32-bit height would overflow.
    if (width > kMaxSide || height > kMaxSide || height < -kMaxSide) {
        fail(fileName + " is too large.", "BMP");
        return false;
    }

    // Bytes between the end of the info header and dataOffset, less 4 for each palette entry read.
    // With a 40-byte header, 256 entries and dataOffset 1078 it starts at 1078 - 40 - 14 = 1024
    // and ends at 0, so nothing is skipped.
    int64_t gap = 0;
    if (!os2) {
        if (!skipBytes(file, int64_t(headerSize) - 40)) {
            fail(notLegal, "BMP");
            return false;
        }
        gap = int64_t(dataOffset) - int64_t(headerSize) - 14;
    }
    if (bits == 8) {
        palette = std::make_unique<uint8_t[]>(256 * 3);
        // Zero coloursUsed stands for the full 256. Entries beyond those read stay zero, so an
        // index byte outside the stored palette gives black.
        paletteCount = coloursUsed ? int32_t(coloursUsed) : 256;
        const size_t entryBytes = os2 ? 3 : 4;
        for (int32_t i = 0; i < paletteCount; ++i) {
            uint8_t e[4];
            if (std::fread(e, 1, entryBytes, file) != entryBytes) {
                fail(notLegal, "BMP");
                return false;
            }
            // Entries are stored blue first in the file and red first in memory.
            palette[i * 3 + 0] = e[2];
            palette[i * 3 + 1] = e[1];
            palette[i * 3 + 2] = e[0];
            if (!os2) gap -= 4;
        }
    }
    if (!os2 && !skipBytes(file, gap)) {
        fail(notLegal, "BMP");
        return false;
    }
    dataPosition = int64_t(ftello(file));
    return dataPosition >= 0;
}

// The size of compressed data cannot be worked out from the dimensions, so only uncompressed files
// are measured. A 24-bit picture of width 5 with 3 rows needs 2 x 16 + 15 = 47 bytes after
// dataPosition.
bool QKZ_BMP::rasterFits() {
    if (!isOpen()) return false;
    if (compression != 0) return true;
    const int64_t pixelBytes = int64_t(width) * (bitsPerPixel / 8);
    const int64_t rowBytes = (pixelBytes + 3) / 4 * 4;
    const int64_t needed = dataPosition + rowBytes * (rows() - 1) + pixelBytes;
    if (qkzOpenFileSize(file) < needed) {
        fail("Cannot finish reading from " + name, "readPixels");
        return false;
    }
    return true;
}

// Seeks first, so it does not depend on where an earlier call left the file. The destination needs
// 3 bytes per pixel, and rowLength must be at least width or the rows overlap.
int QKZ_BMP::readPixels(uint8_t* destination, int64_t rowLength) {
    int result = -1;
    if (isOpen() && fseeko(file, off_t(dataPosition), SEEK_SET) == 0) {
        if (bitsPerPixel == 24 && compression == 0) {
            result = readUncompressed24(destination, rowLength);
        } else if (bitsPerPixel == 8 && compression == 0) {
            result = readUncompressed8(destination, rowLength);
        } else if (bitsPerPixel == 8 && compression == 1) {
            result = readRLE8(destination, rowLength);
        }
    }
    if (result != 0) fail("Cannot finish reading from " + name, "readPixels");
    return result;
}

int QKZ_BMP::readUncompressed24(uint8_t* destination, int64_t rowLength) {
    const size_t pixelBytes = size_t(width) * 3;
    const size_t rowBytes = (pixelBytes + 3) / 4 * 4;
    std::vector<uint8_t> row(rowBytes);
    const int32_t n = rows();
    for (int32_t i = 0; i < n; ++i) {
        // With a positive height the first row in the file is the bottom one: of 4 rows, file row
        // 0 goes to row 3.
        const int32_t destRow = height > 0 ? n - 1 - i : i;
        // The last row is read without its padding, matching what rasterFits demands.
        const size_t want = i == n - 1 ? pixelBytes : rowBytes;
        if (std::fread(row.data(), 1, want, file) != want) return -1;
        uint8_t* out = destination + size_t(destRow) * size_t(rowLength) * 3;
        const uint8_t* in = row.data();
        for (int32_t x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    return 0;
}

int QKZ_BMP::readUncompressed8(uint8_t* destination, int64_t rowLength) {
    const size_t pixelBytes = size_t(width);
    const size_t rowBytes = (pixelBytes + 3) / 4 * 4;
    std::vector<uint8_t> row(rowBytes);
    const int32_t n = rows();
    for (int32_t i = 0; i < n; ++i) {
        const int32_t destRow = height > 0 ? n - 1 - i : i;
        const size_t want = i == n - 1 ? pixelBytes : rowBytes;
        if (std::fread(row.data(), 1, want, file) != want) return -1;
        uint8_t* out = destination + size_t(destRow) * size_t(rowLength) * 3;
        // An index byte is at most 255, so the last palette byte touched is 255 * 3 + 2 = 767 of
        // 768.
        for (int32_t x = 0; x < width; ++x, out += 3) std::memcpy(out, palette.get() + row[size_t(x)] * 3, 3);
    }
    return 0;
}

// A nonzero byte repeats the index after it, so 3, 7 stores index 7 three times; a zero byte
// introduces an escape. Pixels that a delta or an early end of line passes over are not written
// and keep what the destination held.
int QKZ_BMP::readRLE8(uint8_t* destination, int64_t rowLength) {
    // Runs store only inside the current row; their bytes are consumed all the same. A delta
    // or an end of line past the last row ends the picture.
    const int32_t n = rows();
    int64_t x = 0;
    int64_t y = 0;  // rows counted from the bottom of the picture
    auto store = [&](int index) {
        if (x >= 0 && x < width && y < n) {
            uint8_t* out = destination + (size_t(n - 1 - y) * size_t(rowLength) + size_t(x)) * 3;
            std::memcpy(out, palette.get() + index * 3, 3);
        }
        ++x;
    };
    while (y < n) {
        const int count = getc(file);
        if (count == EOF) return -1;
        if (count > 0) {
            const int index = getc(file);
            if (index == EOF) return -1;
            for (int i = 0; i < count; ++i) store(index);
            continue;
        }
        const int escape = getc(file);
        if (escape == EOF) return -1;
        if (escape == 0) {
            ++y;
            x = 0;
        } else if (escape == 1) {
            return 0;
        } else if (escape == 2) {
            const int dx = getc(file);
            // Both offsets are unsigned bytes, so a delta moves only right and up.
            const int dy = dx == EOF ? EOF : getc(file);
            if (dy == EOF) return -1;
            x += dx;
            y += dy;
        } else {
            // An escape of 3 or more is a count of literal indices.
            for (int i = 0; i < escape; ++i) {
                const int index = getc(file);
                if (index == EOF) return -1;
                store(index);
            }
            // Literal runs are padded to an even length: escape 3 takes three indices and one pad
            // byte. A missing pad byte is not reported here; the next getc meets the end of the
            // file.
            if (escape & 1) getc(file);
        }
    }
    return 0;
}
