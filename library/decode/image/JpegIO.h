// The calls into libjpeg, each guarded by a jump point: the library's error exit jumps back
// here instead of ending the process. These functions hold no object with a destructor in
// the frames that a jump can cross, and nothing is thrown through the library.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// libjpeg's standard error manager with its error exit replaced: the library's message is
// formatted into message, aborted is set, and control jumps back to jumpPoint.
struct QKZ_JpegErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jumpPoint;
    bool aborted;
    char message[JMSG_LENGTH_MAX];
};

// Prepares err and returns the pointer to hand to the library's err field.
jpeg_error_mgr* qkzJpegErrorManager(QKZ_JpegErrorManager* err);

// Three planes handed to the raw-data compressor, with their row strides in bytes.
struct QKZ_JpegRawPlanes {
    const uint8_t* y;
    const uint8_t* cb;
    const uint8_t* cr;
    size_t yStride;
    size_t chromaStride;
    int width;
    int height;
    int chromaFormat;  // 1 4:2:0, 3 4:4:4, anything else 4:2:2
};

// Compresses RGB rows (stride in bytes) to file at the library's default quality.
// 0 on success, -1 with err->message set.
int qkzJpegWriteRGB(FILE* file, const uint8_t* pixels, int width, int height, size_t stride,
                    QKZ_JpegErrorManager* err);

// Compresses three planes as they are (raw data, no colour conversion). 0 or -1 as above.
int qkzJpegWriteRaw(FILE* file, const QKZ_JpegRawPlanes* planes, QKZ_JpegErrorManager* err);

// Creates a decompression object whose error manager is err. False on failure.
bool qkzJpegCreateDecompress(jpeg_decompress_struct* cinfo, QKZ_JpegErrorManager* err);

// Attaches file as the stdio source and reads the header (an image is required).
// False when the library reported an error; the object then needs an abort.
bool qkzJpegReadHeader(jpeg_decompress_struct* cinfo, QKZ_JpegErrorManager* err, FILE* file);

// Where a raw decode puts its rows: plane starts, strides in bytes, and the number of rows
// one read delivers for luma and for chroma.
struct QKZ_JpegRawTarget {
    uint8_t* y;
    uint8_t* cb;
    uint8_t* cr;
    size_t yStride;
    size_t chromaStride;
    int lumaRowsPerRead;
    int chromaRowsPerRead;
    JSAMPROW* yRows;   // lumaRowsPerRead entries
    JSAMPROW* cbRows;  // chromaRowsPerRead entries
    JSAMPROW* crRows;  // chromaRowsPerRead entries
};

// Starts a raw decompression after a successful header read, reads every row into target
// and finishes. False when the library reported an error; the object then needs an abort.
bool qkzJpegDecodeRaw(jpeg_decompress_struct* cinfo, QKZ_JpegErrorManager* err,
                      const QKZ_JpegRawTarget* target);
