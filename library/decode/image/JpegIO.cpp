/*
 * Wraps libjpeg so that its fatal errors come back as return values instead of ending the process.
 * The inner functions set a jump point before calling the library, and errorExit stores the
 * message and jumps there. The outer functions prepare or reset the error state and then call the
 * inner ones. Writing takes one call per file; reading needs the decompressor created once, then a
 * header read followed by a raw decode for a picture.
 */
#include "decode/image/JpegIO.h"

#include <cstring>

#include "decode/pixel/ChromaFormat.h"

namespace {

// libjpeg requires that this handler not return. The cast relies on pub being the first member of
// QKZ_JpegErrorManager. The message is formatted before the jump because the landing code may
// destroy cinfo. The jump runs no destructors, so the frames it crosses must hold no objects that
// need them.
void errorExit(j_common_ptr cinfo) {
    QKZ_JpegErrorManager* err = reinterpret_cast<QKZ_JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    err->aborted = true;
    longjmp(err->jumpPoint, 1);
}

// The compressor and its error manager live outside the frame that holds the jump point,
// so nothing the library changed is lost by the jump.
struct Compression {
    jpeg_compress_struct cinfo;
};

int compressRGB(Compression* c, FILE* file, const uint8_t* pixels, int width, int height,
                size_t stride, QKZ_JpegErrorManager* err) {
    jpeg_compress_struct* cinfo = &c->cinfo;
    // Set before jpeg_create_compress because creation can fail as well. Destroying is still valid
    // then, since the caller zeroed the structure and libjpeg skips one without a memory manager.
    // The file stays open for the caller to close.
    if (setjmp(err->jumpPoint)) {
        jpeg_destroy_compress(cinfo);
        return -1;
    }
    jpeg_create_compress(cinfo);
    jpeg_stdio_dest(cinfo, file);
    cinfo->image_width = JDIMENSION(width);
    cinfo->image_height = JDIMENSION(height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that field must be set before this call.
    jpeg_set_defaults(cinfo);
    jpeg_start_compress(cinfo, TRUE);
    JSAMPROW rows[16];
    while (cinfo->next_scanline < cinfo->image_height) {
        JDIMENSION first = cinfo->next_scanline;
        JDIMENSION count = cinfo->image_height - first;
        // Rows go out in groups of up to 16: a height of 40 is written as 16, 16 and 8. The
        // library advances next_scanline, so the next group starts after the rows it really took.
        if (count > 16) count = 16;
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = const_cast<JSAMPROW>(pixels + size_t(first + i) * stride);
        jpeg_write_scanlines(cinfo, rows, count);
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return 0;
}

int compressRaw(Compression* c, FILE* file, const QKZ_JpegRawPlanes* p, QKZ_JpegErrorManager* err) {
    jpeg_compress_struct* cinfo = &c->cinfo;
    if (setjmp(err->jumpPoint)) {
        jpeg_destroy_compress(cinfo);
        return -1;
    }
    jpeg_create_compress(cinfo);
    jpeg_stdio_dest(cinfo, file);
    cinfo->image_width = JDIMENSION(p->width);
    cinfo->image_height = JDIMENSION(p->height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(cinfo);
    // Raw input bypasses the library's colour conversion and downsampling. The sampling factors
    // below must follow jpeg_set_defaults, which would overwrite them.
    cinfo->raw_data_in = TRUE;
    // 4:2:0 is Y 2x2 with chroma 1x1, 4:2:2 Y 2x2 with chroma 1x2, 4:4:4 all 1x1 (three
    // 2x2 components would exceed the blocks an interleaved MCU may hold).
    int yh = 2, yv = 2, ch = 1, cv = p->chromaFormat == QKZ_CHROMA_420 ? 1 : 2;
    if (p->chromaFormat == QKZ_CHROMA_444) yh = yv = ch = cv = 1;
    cinfo->comp_info[0].h_samp_factor = yh;
    cinfo->comp_info[0].v_samp_factor = yv;
    for (int i = 1; i < 3; ++i) {
        cinfo->comp_info[i].h_samp_factor = ch;
        cinfo->comp_info[i].v_samp_factor = cv;
    }
    jpeg_start_compress(cinfo, TRUE);
    // One raw write takes 8 rows per vertical sampling unit of every component.
    const int lumaRows = 8 * yv;
    const int chromaRows = 8 * cv;
    JSAMPROW yRows[16], cbRows[16], crRows[16];
    JSAMPARRAY planes[3] = {yRows, cbRows, crRows};
    size_t lumaRow = 0;  // first luma row of the next write
    while (cinfo->next_scanline < cinfo->image_height) {
        // The second write of a 4:2:0 picture starts at luma row 16 and chroma row 8; for 4:2:2
        // both start at 16.
        const size_t chromaRow = lumaRow * size_t(cv) / size_t(yv);
        // Whole groups are passed even at the bottom edge. A 4:2:0 picture of height 1080 has its
        // last write at row 1072 and reads up to row 1087, so the planes must extend past the
        // picture height.
        for (int i = 0; i < lumaRows; ++i)
            yRows[i] = const_cast<JSAMPROW>(p->y + (lumaRow + size_t(i)) * p->yStride);
        for (int i = 0; i < chromaRows; ++i) {
            cbRows[i] = const_cast<JSAMPROW>(p->cb + (chromaRow + size_t(i)) * p->chromaStride);
            crRows[i] = const_cast<JSAMPROW>(p->cr + (chromaRow + size_t(i)) * p->chromaStride);
        }
        JDIMENSION written = jpeg_write_raw_data(cinfo, planes, JDIMENSION(lumaRows));
        if (written == 0) break;  // cannot happen with a stdio destination
        lumaRow += written;
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return 0;
}

bool createDecompress(jpeg_decompress_struct* cinfo, QKZ_JpegErrorManager* err) {
    // A jump point is valid only while the function that set it is running, so the functions below
    // set their own instead of relying on this one.
    if (setjmp(err->jumpPoint)) return false;
    jpeg_create_decompress(cinfo);
    return true;
}

bool readHeader(jpeg_decompress_struct* cinfo, QKZ_JpegErrorManager* err, FILE* file) {
    if (setjmp(err->jumpPoint)) return false;
    jpeg_stdio_src(cinfo, file);
    // TRUE makes a file that holds only tables an error, and a stdio source does not suspend, so a
    // normal return means that an image header was read.
    jpeg_read_header(cinfo, TRUE);
    return true;
}

bool decodeRaw(jpeg_decompress_struct* cinfo, QKZ_JpegErrorManager* err, const QKZ_JpegRawTarget* t) {
    if (setjmp(err->jumpPoint)) return false;
    // Must be set after the header, which resets the decoding parameters, and before decompression
    // starts.
    cinfo->raw_data_out = TRUE;
    jpeg_start_decompress(cinfo);
    JSAMPARRAY planes[3] = {t->yRows, t->cbRows, t->crRows};
    size_t r = 0, c = 0;
    while (cinfo->output_scanline < cinfo->output_height) {
        // The row pointers are refilled before the read that uses them. The last group may reach
        // below the picture height, so the target planes need whole groups of rows.
        for (int i = 0; i < t->lumaRowsPerRead; ++i) t->yRows[i] = t->y + (r + size_t(i)) * t->yStride;
        for (int i = 0; i < t->chromaRowsPerRead; ++i) {
            t->cbRows[i] = t->cb + (c + size_t(i)) * t->chromaStride;
            t->crRows[i] = t->cr + (c + size_t(i)) * t->chromaStride;
        }
        // The 16 is the room offered, enough for two blocks of 8 rows; a file with a vertical luma
        // factor of 1 delivers 8. The counters below advance by the target's own row counts, which
        // must match the file's sampling.
        if (jpeg_read_raw_data(cinfo, planes, 16) == 0) {
            // A stdio source never suspends; treat a read that delivers nothing as damage.
            (*cinfo->err->format_message)(reinterpret_cast<j_common_ptr>(cinfo), err->message);
            err->aborted = true;
            return false;
        }
        r += size_t(t->lumaRowsPerRead);
        c += size_t(t->chromaRowsPerRead);
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

jpeg_error_mgr* qkzJpegErrorManager(QKZ_JpegErrorManager* err) {
    jpeg_error_mgr* pub = jpeg_std_error(&err->pub);
    // jpeg_std_error fills in the whole manager, including a handler that exits the process, so
    // the replacement has to come after it.
    pub->error_exit = errorExit;
    err->aborted = false;
    err->message[0] = '\0';
    return pub;
}

int qkzJpegWriteRGB(FILE* file, const uint8_t* pixels, int width, int height, size_t stride,
                    QKZ_JpegErrorManager* err) {
    Compression c;
    std::memset(&c, 0, sizeof c);
    // Assigned after the memset, which would wipe it, and before creation, which already reports
    // errors through it.
    c.cinfo.err = qkzJpegErrorManager(err);
    return compressRGB(&c, file, pixels, width, height, stride, err);
}

int qkzJpegWriteRaw(FILE* file, const QKZ_JpegRawPlanes* planes, QKZ_JpegErrorManager* err) {
    Compression c;
    std::memset(&c, 0, sizeof c);
    c.cinfo.err = qkzJpegErrorManager(err);
    return compressRaw(&c, file, planes, err);
}

bool qkzJpegCreateDecompress(jpeg_decompress_struct* cinfo, QKZ_JpegErrorManager* err) {
    std::memset(cinfo, 0, sizeof *cinfo);
    // The decompressor keeps this pointer for later calls, so err must live as long as cinfo and
    // stay at the same address.
    cinfo->err = qkzJpegErrorManager(err);
    return createDecompress(cinfo, err);
}

bool qkzJpegReadHeader(jpeg_decompress_struct* cinfo, QKZ_JpegErrorManager* err, FILE* file) {
    // Pass the same err as at creation: the jump point is set in err, but errorExit looks it up
    // through cinfo->err.
    err->aborted = false;
    return readHeader(cinfo, err, file);
}

bool qkzJpegDecodeRaw(jpeg_decompress_struct* cinfo, QKZ_JpegErrorManager* err,
                      const QKZ_JpegRawTarget* target) {
    // Needs a header already read from a file that is still open. After a false return the
    // decompressor is left mid-picture, and the caller must abort it before reusing it.
    err->aborted = false;
    return decodeRaw(cinfo, err, target);
}
