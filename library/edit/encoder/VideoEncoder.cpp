// Set-up, checks, stores and the choice of the next picture.
#include "edit/encoder/VideoEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/pixel/Memory.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace {

const char* kClass = "VideoEncoder";

// In the order of the header's frame rate codes: index 0 is code 1, which is why setFrameRate
// stores i + 1.
const double kFrameRates[8] = {24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0, 60000.0 / 1001.0, 60.0};

void pushError(const std::string& text, const char* op) { QKZ_PUSH_ERROR(text, kClass, op); }
void pushWarning(const std::string& text, const char* op) { QKZ_PUSH_WARNING(text, kClass, op); }

}  // namespace

namespace qkz_enc {

// Finds the smallest f_code whose reach, 4 << c whole pixels, is not below the range: 15 gives 2
// and 31 gives 3. The result can exceed the legal 9; checkRanges refuses that later.
int fCodeOf(int range) {
    int c = 1;
    while (c < 30 && (int64_t(4) << c) < range) ++c;
    return c;
}

// Packs a frame number into the 25-bit time code of a group header. It counts at the rounded rate
// without dropping numbers: at 30000/1001 frame 1800 becomes one minute exactly. Hours start again
// after 23.
uint32_t frameToTimeCode(int64_t frame, double frameRate) {
    int64_t fps = int64_t(frameRate + 0.5);
    if (fps < 1) fps = 1;
    const int64_t pictures = frame % fps;
    int64_t t = frame / fps;
    const int64_t seconds = t % 60;
    t /= 60;
    const int64_t minutes = t % 60;
    t /= 60;
    const int64_t hours = t % 24;
    // From the top: hours at bit 19, minutes at bit 13, a marker bit that must be 1, seconds at
    // bit 6 and pictures in the low six bits. The drop-frame flag above the hours stays 0.
    return uint32_t((hours << 19) | (minutes << 13) | (1u << 12) | (seconds << 6) | pictures);
}

}  // namespace qkz_enc

// ---------------------------------------------------------------------------------------------
// Construction and setters.

QKZ_VideoEncoder::QKZ_VideoEncoder(QKZ_YbrImgSrcHndle src) : source(std::move(src)) {
    // These must stay the standard's default matrices, since writeSequenceHeader tells decoders
    // that none are sent.
    std::memcpy(s.intraMatrix, kQkzDefaultIntraMatrix, 64);
    std::memset(s.nonIntraMatrix, 16, 64);
    if (source.isValid()) {
        s.nframes = source->getNumFrames();
        sourceWidth = source->getWidth();
        sourceHeight = source->getHeight();
        paddedWidth = source->getPaddedWidth();
        paddedHeight = source->getPaddedHeight();
        s.chromaFormat = source->getChromaFormat();
    }
    s.horizontalSize = s.displayHorizontalSize = sourceWidth;
    s.verticalSize = s.displayVerticalSize = sourceHeight;
    // There is no motion table yet, so this only stores the ranges. The next call builds the table
    // for M = 3 and fills it from them, so the order matters.
    setSearchRanges(31, 15);
    setIPDistance(3);
}

QKZ_VideoEncoder::~QKZ_VideoEncoder() { freeAll(); }

// The motion table is freed here and not in freeStores, because it holds settings: a failed init
// drops the picture stores but keeps the chosen ranges and distance.
void QKZ_VideoEncoder::freeAll() {
    qkzAlignedFree(s.motionData);
    s.motionData = nullptr;
    s.motionDataCount = 0;
    freeStores();
}

// Releases what allocateFrames obtained, even if it stopped halfway. Every pointer is cleared, so
// a second call, such as the destructor's after a failed init, does no harm.
void QKZ_VideoEncoder::freeStores() {
    std::free(s.clipStore);
    s.clipStore = nullptr;
    // Points into clipStore and owns nothing, so it is only cleared.
    s.clip = nullptr;
    for (QKZ_EncFrame* f : {&s.newRef, &s.oldRef, &s.auxRef, &s.newSrc, &s.oldSrc, &s.auxSrc, &s.predict})
        for (uint8_t*& p : f->plane) {
            qkzAlignedFree(p);
            p = nullptr;
        }
    qkzAlignedFree(s.mbinfo);
    s.mbinfo = nullptr;
    qkzAlignedFree(s.blocks);
    s.blocks = nullptr;
    qkzAlignedFree(s.intraThresholds);
    s.intraThresholds = nullptr;
    // These flags describe the tables just freed. Left set, they would make new, unfilled tables
    // pass for built ones.
    std::memset(s.intraThresholdsBuilt, 0, sizeof s.intraThresholdsBuilt);
    qkzAlignedFree(s.nonIntraThresholds);
    s.nonIntraThresholds = nullptr;
    std::memset(s.nonIntraThresholdsBuilt, 0, sizeof s.nonIntraThresholdsBuilt);
    s.dcOnlyBuilt = false;
    s.searchVectors.clear();
    s.searchKept.clear();
    // Lets allocateFrames run again and makes encodePicture refuse to work until it has.
    framesAllocated = 0;
}

// Picks a buffer size in units of 2048 bytes from the bit rate, unless the caller has set one.
void QKZ_VideoEncoder::autoVBVSize() {
    if (vbvSizeSet) return;
    // A unit is 16,384 bits, so dividing by 65,536 gives a quarter of a second of data: 10 Mbit/s
    // gives 152 units.
    if (s.bitRate > 8000000.0) s.vbvBufferSize = int(s.bitRate / 65536.0);
    else if (s.bitRate > 1500000.0) s.vbvBufferSize = 112;
    else s.vbvBufferSize = 20;
}

void QKZ_VideoEncoder::setBitRate(double bitRate) {
    s.bitRate = bitRate;
    autoVBVSize();
}

void QKZ_VideoEncoder::setVideoFormat(int format) {
    s.mpeg1 = format == 1;
    autoVBVSize();
}

void QKZ_VideoEncoder::setFrameRate(double rate) {
    for (int i = 0; i < 8; ++i) {
        // Takes a rounded rate such as 29.97 and stores the exact fraction. A rate near none of
        // the entries leaves the earlier rate and code in place.
        if (std::fabs(rate - kFrameRates[i]) <= 0.02) {
            s.frameRate = kFrameRates[i];
            s.frameRateCode = i + 1;
        }
    }
}

void QKZ_VideoEncoder::setAspectRatio(int code) { s.aspectRatio = code; }

void QKZ_VideoEncoder::setVBVBufferSize(int bytes) {
    // Rounds up to whole units of 2048 bytes: 2,049 bytes make 2 units.
    s.vbvBufferSize = int((int64_t(bytes) + 2047) / 2048);
    // From now on setBitRate and setVideoFormat leave the size alone.
    vbvSizeSet = true;
}

// Stores the search ranges and, once there is a motion table, derives each entry's f_codes from
// them. A negative b means half of p, so 31 gives 15.
void QKZ_VideoEncoder::setSearchRanges(int p, int b) {
    if (b < 0) b = p / 2;
    s.searchP = p;
    s.searchB = b;
    if (!s.motionData) return;
    for (int i = 0; i < s.motionDataCount; ++i) {
        QKZ_EncMotionData& m = s.motionData[i];
        // Entry 0 serves P pictures and has a forward direction only. The others serve the B
        // pictures, one for each place between two reference pictures, as codeNextPicture picks
        // them.
        if (i == 0) {
            m.forwHorFCode = m.forwVertFCode = qkz_enc::fCodeOf(p);
            m.sxf = m.syf = p;
        } else {
            m.forwHorFCode = m.forwVertFCode = m.backHorFCode = m.backVertFCode = qkz_enc::fCodeOf(b);
            m.sxf = m.syf = m.sxb = m.syb = b;
        }
    }
}

// Replaces the motion table with one of M entries: one for P pictures and M - 1 for the B pictures
// between references. All ranges return to the values last given to setSearchRanges.
void QKZ_VideoEncoder::setIPDistance(int M) {
    if (M == s.M && s.motionData) return;
    if (M < 1) {
        // Kept for the range check to refuse; no table for it.
        s.M = M;
        return;
    }
    qkzAlignedFree(s.motionData);
    s.motionData = static_cast<QKZ_EncMotionData*>(qkzAlignedMalloc(int64_t(sizeof(QKZ_EncMotionData)) * M + 31));
    s.M = M;
    // If the allocation fails the count is 0, so loops over the table do nothing.
    s.motionDataCount = s.motionData ? M : 0;
    if (s.motionData) {
        // The memory comes raw, so each entry is given its default values before setSearchRanges
        // fills in part of them.
        for (int i = 0; i < M; ++i) s.motionData[i] = QKZ_EncMotionData();
        setSearchRanges(s.searchP, s.searchB);
    }
}

void QKZ_VideoEncoder::setGOPSize(int N) { s.N = N; }

void QKZ_VideoEncoder::setRepeatSequenceHeader(bool repeat) { s.repeatSequenceHeader = repeat; }

void QKZ_VideoEncoder::setStartDelay(int ticks) { s.startDelay = ticks < 0 ? -1 : ticks; }

void QKZ_VideoEncoder::setEndDelay(int ticks, bool atLeast) {
    // A negative delay is stored as -1, meaning none is set; others are capped at 65,534.
    s.endDelay = ticks < 0 ? -1 : std::min(ticks, 65534);
    // The at-least condition has no meaning without a delay, so it is dropped then.
    s.endAtLeast = atLeast && s.endDelay >= 0;
}

void QKZ_VideoEncoder::setFastMotionSearch(bool fast) { s.fastMotionSearch = fast; }

void QKZ_VideoEncoder::setVariableFill(bool variable) { s.variableFill = variable; }

void QKZ_VideoEncoder::setProgressiveSource(bool progressiveSequence, bool progressiveFrames) {
    s.progressiveSequence = progressiveSequence ? 1 : 0;
    // The corrections of init make a progressive sequence frame-only; progressive pictures in an
    // interlaced sequence are made frame-only here.
    const bool frameOnly = progressiveSequence || progressiveFrames;
    s.progressiveFrame = frameOnly ? 1 : 0;
    // One flag for each picture type, in the order I, P, B.
    for (int& t : s.framePredFrameDctTab) t = frameOnly ? 1 : 0;
}

void QKZ_VideoEncoder::setTopFieldFirst(bool top) { s.topFieldFirst = top ? 1 : 0; }

void QKZ_VideoEncoder::setLevel(int indication) {
    // The escape bit set names the 4:2:2 and multiview profiles, whose codes setChromaFormat
    // keeps; the others end in the level's four bits. The pictures use Main profile tools
    // whatever profile the output names.
    if (indication < 0 || (indication & 0x80) || s.profile != 4) return;
    // An indication of 0x48 gives level 8, Main Level. Values that name none of the four levels
    // leave the present one unchanged.
    const int level = indication & 15;
    if (level == 4 || level == 6 || level == 8 || level == 10) s.level = level;
}

void QKZ_VideoEncoder::setChromaFormat(int format) {
    if (format < QKZ_CHROMA_420 || format > QKZ_CHROMA_444) return;
    // Works only if setVideoFormat(1) came first; in the other order the mismatch is reported by
    // adjustParameters during init.
    if (s.mpeg1 && format != QKZ_CHROMA_420) return;
    s.chromaFormat = format;
    if (format == QKZ_CHROMA_422) {
        // Makes the profile and level byte 0x85, 4:2:2 profile at Main Level. As s.profile is then
        // no longer 4, setLevel changes nothing from here on.
        s.profile = 8;
        s.level = 5;
    }
}

// ---------------------------------------------------------------------------------------------
// init.

void QKZ_VideoEncoder::adjustParameters() {
    const char* op = "adjustParameters";
    // Must come before the progressive block below: it turns progressiveSequence on for MPEG-1,
    // and that block then makes the frame-only corrections this calls for.
    if (s.mpeg1) {
        if (!s.progressiveSequence) {
            s.progressiveSequence = 1;
            pushWarning("progressive_sequence set to 1 (MPEG-1)", op);
        }
        for (int i = 0; i < 3; ++i) {
            if (s.qscaleTab[i]) {
                s.qscaleTab[i] = 0;
                pushWarning("q_scale_type set to 0 (MPEG-1)", op);
            }
            if (s.intravlcTab[i]) {
                s.intravlcTab[i] = 0;
                pushWarning("intra_vlc_format set to 0 (MPEG-1)", op);
            }
        }
        // Unlike the settings above, this can't be corrected here, since the source delivers its
        // pictures in that format. The error makes init fail.
        if (s.chromaFormat != QKZ_CHROMA_420)
            pushError(std::string("Can't encode mpeg1 at a chroma format (") + chromaFormatName(s.chromaFormat) +
                          " which isn't 4:2:0",
                      op);
    }
    if (s.progressiveSequence) {
        if (!s.progressiveFrame) {
            s.progressiveFrame = 1;
            pushWarning("progressive_frame set to 1 (progressive sequence)", op);
        }
        for (int i = 0; i < 3; ++i) {
            if (!s.framePredFrameDctTab[i]) {
                s.framePredFrameDctTab[i] = 1;
                pushWarning("frame_pred_frame_dct set to 1 (progressive sequence)", op);
            }
        }
        if (s.topFieldFirst) {
            s.topFieldFirst = 0;
            pushWarning("top_field_first set to 0 (progressive sequence)", op);
        }
    }
    for (int i = 0; i < s.motionDataCount; ++i) {
        QKZ_EncMotionData& m = s.motionData[i];
        // Lowers a range to what its f_code can express: f_code 3 reaches 32 whole pixels, so the
        // most allowed is 31. An f_code outside 1 to 29 is left for checkRanges to refuse.
        auto cap = [&](int& range, int f) {
            const int64_t most = (int64_t(4) << f) - 1;
            if (f >= 1 && f < 30 && range > most) {
                range = int(most);
                pushWarning("search range reduced to the range of its f_code", op);
            }
        };
        cap(m.sxf, m.forwHorFCode);
        cap(m.syf, m.forwVertFCode);
        if (i > 0) {
            cap(m.sxb, m.backHorFCode);
            cap(m.syb, m.backVertFCode);
        }
    }
}

// Refuses settings that the header fields can't hold. Stops at the first one, pushes its message
// and returns -1; returns 0 if all fit.
int QKZ_VideoEncoder::checkRanges() {
    const char* op = "checkRanges";
    auto fail = [&](const std::string& text) {
        pushError(text, op);
        return -1;
    };
    const int h = s.horizontalSize, v = s.verticalSize;
    if (h < 1 || h > 16383) return fail("horizontal_size must be between 1 and 16383");
    if (s.mpeg1 && h >= 4096) return fail("horizontal_size must be less than 4096 (MPEG-1)");
    // The low 12 bits, which the sequence header carries, must not be zero.
    if (h % 4096 == 0) return fail("horizontal_size must not be a multiple of 4096");
    // Chrominance is half as wide in these formats, so an odd width would leave half a sample.
    if (s.chromaFormat != QKZ_CHROMA_444 && (h & 1)) return fail("horizontal_size must be a even (4:2:0 / 4:2:2)");
    if (v < 1 || v > 16383) return fail("vertical_size must be between 1 and 16383");
    if (s.mpeg1 && v >= 4096) return fail("vertical size must be less than 4096 (MPEG-1)");
    if (v % 4096 == 0) return fail("vertical_size must not be a multiple of 4096");
    if (s.chromaFormat == QKZ_CHROMA_420 && (v & 1)) return fail("vertical_size must be a even (4:2:0)");
    if (s.mpeg1 && (s.aspectRatio < 1 || s.aspectRatio > 14))
        return fail("pel_aspect_ratio must be between 1 and 14 (MPEG-1)");
    if (!s.mpeg1 && (s.aspectRatio < 1 || s.aspectRatio > 4))
        return fail("aspect_ratio_information must be 1, 2, 3 or 4");
    if (s.frameRateCode < 1 || s.frameRateCode > 8) return fail("frame_rate code must be between 1 and 8");
    if (s.bitRate <= 0.0) return fail("bit_rate must be positive");
    // The rate field has 30 bits in all, in units of 400 bit/s: 1,073,741,823 * 400 is this limit.
    if (s.bitRate > 429496729200.0) return fail("bit_rate must be less than 429 Gbit/s");
    if (s.mpeg1 && s.bitRate > 104857200.0) return fail("bit_rate must be less than 104 Mbit/s (MPEG-1)");
    if (s.vbvBufferSize < 1 || s.vbvBufferSize > 262143) return fail("vbv_buffer_size must be in range 1..(2^18-1)");
    // MPEG-1 has only the ten bits of the sequence header; the eight above them are in the MPEG-2
    // extension.
    if (s.mpeg1 && s.vbvBufferSize >= 1024) return fail("vbv_buffer_size must be less than 1024 (MPEG-1)");
    if (s.chromaFormat < QKZ_CHROMA_420 || s.chromaFormat > QKZ_CHROMA_444)
        return fail("chroma_format must be in range 1...3");
    char text[128];
    // Returns 0 or fail's -1, so the calls below can be chained with || and stop at the first bad
    // value.
    auto fcode = [&](int i, const char* name, int value) {
        if (value < 1 || value > 9) {
            std::snprintf(text, sizeof text, "motion_data[%d].%s=%d; must be between 1 and 9", i, name, value);
            return fail(text);
        }
        if (s.mpeg1 && value > 7) {
            std::snprintf(text, sizeof text, "motion_data[%d].%s=%d; must be less than 8", i, name, value);
            return fail(text);
        }
        return 0;
    };
    auto range = [&](int i, const char* name, int value) {
        if (value < 1) {
            std::snprintf(text, sizeof text, "motion_data[%d].%s=%d; must be positive", i, name, value);
            return fail(text);
        }
        return 0;
    };
    for (int i = 0; i < s.motionDataCount; ++i) {
        const QKZ_EncMotionData& m = s.motionData[i];
        if (fcode(i, "forw_hor_f_code", m.forwHorFCode) || fcode(i, "forw_vert_f_code", m.forwVertFCode) ||
            range(i, "sxf", m.sxf) || range(i, "syf", m.syf))
            return -1;
        if (i > 0 && (fcode(i, "back_hor_f_code", m.backHorFCode) || fcode(i, "back_vert_f_code", m.backVertFCode) ||
                      range(i, "sxb", m.sxb) || range(i, "syb", m.syb)))
            return -1;
    }
    // The tests run from left to right, so M is known to be at least 1 before it divides N. N must
    // be a multiple of M because codeNextPicture starts a group only where a reference picture
    // falls.
    if (s.N < 1 || s.M < 1 || s.N % s.M != 0) return fail("GOP size must be a positive multiple of the I/P distance");
    return 0;
}

// Only a profile and level without a table entry fail. Exceeding a limit of a known level gives a
// warning and coding goes on. MPEG-1 and 4:2:2 at Main Level return before any of these checks.
int QKZ_VideoEncoder::checkProfileAndLevel() {
    if (s.mpeg1) return 0;
    if (s.profile == 8 && s.level == 5) return 0;
    // The Main profile's limits at each level it defines.
    struct LevelLimits {
        int level;
        const char* name;
        int hf, vf, hs, vs, maxRateCode;
        double sampleRate, bitRateMbit;
        int vbvMax;
    };
    static const LevelLimits kLevels[] = {
        {10, "Low Level", 7, 4, 352, 288, 5, 3041280.0, 4.0, 29},
        {8, "Main Level", 8, 5, 720, 576, 5, 10368000.0, 15.0, 112},
        {6, "High-1440 Level", 9, 5, 1440, 1152, 8, 47001600.0, 60.0, 448},
        {4, "High Level", 9, 5, 1920, 1152, 8, 62668800.0, 80.0, 597},
    };
    const LevelLimits* limits = nullptr;
    for (const LevelLimits& l : kLevels)
        if (l.level == s.level) limits = &l;
    if (s.profile != 4 || !limits) {
        pushError("undefined Profile or Level", "checkProfileAndLevel");
        return -1;
    }
    const char* op = "checkProfileAndLevel";
    const int hf = limits->hf, vf = limits->vf, hs = limits->hs, vs = limits->vs;
    const double sampleRate = limits->sampleRate, bitRateMbit = limits->bitRateMbit;
    const int vbvMax = limits->vbvMax;
    if (s.chromaFormat != QKZ_CHROMA_420) pushWarning("chroma format must be 4:2:0 in specified Profile", op);
    if (s.frameRateCode > limits->maxRateCode) pushWarning("Picture rate greater than permitted in specified Level", op);
    for (int i = 0; i < s.motionDataCount; ++i) {
        const QKZ_EncMotionData& m = s.motionData[i];
        if (m.forwHorFCode > hf) pushWarning("forward horizontal f_code greater than permitted in specified Level", op);
        if (m.forwVertFCode > vf) pushWarning("forward vertical f_code greater than permitted in specified Level", op);
        if (i > 0) {
            if (m.backHorFCode > hf)
                pushWarning("backward horizontal f_code greater than permitted in specified Level", op);
            if (m.backVertFCode > vf)
                pushWarning("backward vertical f_code greater than permitted in specified Level", op);
        }
    }
    if (s.horizontalSize > hs) pushWarning("Horizontal size is greater than permitted in specified Level", op);
    if (s.verticalSize > vs) pushWarning("Vertical size is greater than permitted in specified Level", op);
    // Main Level allows exactly 720 * 576 * 25 = 10,368,000 samples a second, and that value still
    // passes because only more than the limit warns.
    if (double(s.horizontalSize) * s.verticalSize * s.frameRate > sampleRate) {
        char text[160];
        std::snprintf(text, sizeof text, "Sample rate %d*%d*%f is greater than permitted in specified Level (%d)",
                      s.horizontalSize, s.verticalSize, s.frameRate, int(sampleRate));
        pushWarning(text, op);
    }
    if (s.bitRate > bitRateMbit * 1000000.0) pushWarning("Bit rate is greater than permitted in specified Level", op);
    if (s.vbvBufferSize > vbvMax) pushWarning(std::string("vbv_buffer_size exceeds ") + limits->name + " limit", op);
    return 0;
}

// Derives the padded sizes and obtains all picture stores. On failure it returns at once with part
// of them held, and init then calls freeStores.
int QKZ_VideoEncoder::allocateFrames() {
    // A later init keeps the existing stores together with the sizes they were made for.
    if (framesAllocated) return 0;
    s.mbWidth = (s.horizontalSize + 15) / 16;
    // In an interlaced sequence each field must have whole macroblock rows, so the height is
    // rounded up to 32 lines: 240 lines make 16 rows there, but 15 in a progressive sequence.
    s.mbHeight = s.progressiveSequence ? (s.verticalSize + 15) / 16 : 2 * ((s.verticalSize + 31) / 32);
    s.width = 16 * s.mbWidth;
    s.height = 16 * s.mbHeight;
    s.chromaWidth = s.chromaFormat == QKZ_CHROMA_444 ? s.width : s.width / 2;
    s.chromaHeight = s.chromaFormat == QKZ_CHROMA_420 ? s.height / 2 : s.height;
    // Four luminance blocks plus 2, 4 or 8 of chrominance.
    s.blockCount = s.chromaFormat == QKZ_CHROMA_420 ? 6 : s.chromaFormat == QKZ_CHROMA_422 ? 8 : 12;
    s.mbCount = s.mbWidth * s.mbHeight;

    s.clipStore = static_cast<uint8_t*>(std::malloc(1024));
    if (!s.clipStore) {
        pushError("malloc failed", "allocateFrames");
        return -1;
    }
    // Entry i + 384 holds i limited to 0 to 255. As s.clip points at the entry for 0, it can be
    // indexed with values from -384 to 639: -5 gives 0 and 300 gives 255.
    for (int i = -384; i < 640; ++i) s.clipStore[i + 384] = uint8_t(i < 0 ? 0 : i > 255 ? 255 : i);
    s.clip = s.clipStore + 384;
    const int64_t luma = int64_t(s.width) * s.height, chroma = int64_t(s.chromaWidth) * s.chromaHeight;
    for (QKZ_EncFrame* f : {&s.newRef, &s.oldRef, &s.auxRef, &s.newSrc, &s.oldSrc, &s.auxSrc, &s.predict}) {
        for (int c = 0; c < 3; ++c) {
            f->plane[c] = static_cast<uint8_t*>(qkzAlignedMalloc((c == 0 ? luma : chroma) + 31));
            if (!f->plane[c]) {
                pushError("memalign failed", "allocateFrames");
                return -1;
            }
        }
    }
    s.mbinfo = static_cast<QKZ_EncMacroblock*>(qkzAlignedMalloc(int64_t(sizeof(QKZ_EncMacroblock)) * s.mbCount + 31));
    // 128 bytes per block: 64 coefficients of two bytes.
    s.blocks = static_cast<int16_t*>(qkzAlignedMalloc(int64_t(128) * s.blockCount * s.mbCount + 31));
    s.intraThresholds = static_cast<int16_t*>(qkzAlignedMalloc(int64_t(128) * 113 + 31));
    s.nonIntraThresholds = static_cast<int16_t*>(qkzAlignedMalloc(int64_t(128) * 113 + 31));
    if (!s.mbinfo || !s.blocks || !s.intraThresholds || !s.nonIntraThresholds) {
        pushError("memalign failed", "allocateFrames");
        return -1;
    }
    for (int k = 0; k < s.mbCount; ++k) s.mbinfo[k] = QKZ_EncMacroblock();
    s.searchVectors.assign(size_t(s.mbCount) * QKZ_EncoderState::kSearchKinds * 2, 0);
    s.searchKept.assign(size_t(s.mbCount) * QKZ_EncoderState::kSearchKinds, 0);
    // Set last, so that stores obtained only in part never count as ready.
    framesAllocated = 1;
    return 0;
}

// Corrects and checks the settings, then obtains the stores; it must succeed before encodePicture
// will work. Returns 0, or -1 with the reason on the error stack.
int QKZ_VideoEncoder::init() {
    const int errorsBefore = qkzErrors().size();
    const int warningsBefore = qkzWarnings().size();
    adjustParameters();
    // Drops the notices about automatic corrections only; the level warnings from
    // checkProfileAndLevel come later and stay.
    qkzWarnings().truncate(warningsBefore);
    // adjustParameters returns nothing, so its failure shows as a longer error stack. Comparing
    // with the earlier size keeps older errors from counting.
    if (!qkzErrors().sizeAtMost(errorsBefore)) return -1;
    if (checkRanges() != 0) return -1;
    if (checkProfileAndLevel() != 0) return -1;
    if (allocateFrames() != 0) {
        freeStores();
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Pictures.

void QKZ_VideoEncoder::copyPlane(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh) {
    const int w = sw < dw ? sw : dw, h = sh < dh ? sh : dh;
    // At least one row and column must exist, because the padding below repeats the last of each.
    if (w < 1 || h < 1 || dw < 1 || dh < 1) return;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = dst + int64_t(y) * dw;
        std::memcpy(row, src + int64_t(y) * sstride, size_t(w));
        // Repeats the last pixel to the right edge; the loop after this one repeats the last row
        // downwards. For 1,080 lines in 1,088, rows 1080 to 1087 copy row 1079. Extending the
        // picture this way avoids a hard edge that would cost bits.
        if (w < dw) std::memset(row + w, row[w - 1], size_t(dw - w));
    }
    for (int y = h; y < dh; ++y) std::memcpy(dst + int64_t(y) * dw, dst + int64_t(h - 1) * dw, size_t(dw));
}

// Bits written over the whole stream, whichever writer each picture went to: those of finished
// pictures plus what this writer has taken since writerStart.
int64_t QKZ_VideoEncoder::bitCount() const {
    // bitPos counts down from 7 at the start of a byte, so byte 10 with bitPos 5 is bit 82.
    const int64_t pos = s.out ? s.out->tell() * 8 + (7 - s.out->bitPos) : 0;
    return s.bitBase + (pos - s.writerStart);
}

void QKZ_VideoEncoder::putBits(int n, uint32_t value) { s.out->putBits(n, value); }

void QKZ_VideoEncoder::alignBits() { s.out->alignByte(); }

// Codes the next picture in coding order and returns its size in bytes, headers included. Returns
// -1 on any failure and also when all pictures are done; the latter pushes no error here.
int QKZ_VideoEncoder::encodePicture(QKZ_WtBS& out) {
    if (!framesAllocated) {
        pushError("Internal error: encoder used before a successful init.", "encodePicture");
        return -1;
    }
    // The caller may have rewound its writer since the last picture: count from where it stands.
    s.out = &out;
    // These two lines make bitCount carry on from the previous total, wherever this writer stands.
    s.bitBase = s.bitsDone;
    s.writerStart = out.tell() * 8 + (7 - out.bitPos);
    const int64_t startBytes = (bitCount() - s.forgottenBits) / 8;
    if (!sequenceStarted) {
        rcInitSequence();
        s.coded = 0;
        sequenceStarted = true;
    }
    const bool ok = codeNextPicture();
    // Done even after a failure, so that the saved total is always taken at a byte boundary.
    alignBits();
    s.bitsDone = bitCount();
    if (!ok) return -1;
    if (out.overflowed()) {
        pushError("Internal error: picture does not fit in the output buffer.", "encodePicture");
        return -1;
    }
    if (s.pictureFailed) return -1;
    return int((bitCount() - s.forgottenBits) / 8 - startBytes);
}

// Turns the coding position i into a picture type and a display frame, loads that frame, writes
// the headers due and codes the picture. With N = 6 and M = 3, frames are coded in the order 0, 3,
// 1, 2, 6, 4, 5. Returns false if no picture was started; failures during coding show in
// s.pictureFailed.
bool QKZ_VideoEncoder::codeNextPicture() {
    const int i = s.coded;
    const int N = s.N, M = s.M;
    if (i >= s.nframes) return false;
    int f0 = N * ((i + M - 1) / N) - (M - 1);
    if (f0 < 0) f0 = 0;
    int f;
    bool gopStart = false;
    if (i == 0 || (i - 1) % M == 0) {
        // The latest reference becomes the older one and the oldest store is reused for the new
        // picture. Sources swap along with them, so each reference keeps its matching source.
        std::swap(s.newRef, s.oldRef);
        std::swap(s.newSrc, s.oldSrc);
        f = i == 0 ? 0 : i + M - 1;
        // Near the end the reference moves back to the last frame: with 6 frames, position 4 codes
        // frame 5 instead of 6, and position 5 then codes frame 4.
        if (f > s.nframes - 1) f = s.nframes - 1;
        if (i == f0) {
            s.pictType = QKZ_PICTURE_I;
            s.fCode[0][0] = s.fCode[0][1] = s.fCode[1][0] = s.fCode[1][1] = 15;
            int n = i == 0 ? N - (M - 1) : N;
            if (n > s.nframes - f0) n = s.nframes - f0;
            const int np = i == 0 ? (n + 2 * (M - 1)) / M - 1 : (n + M - 1) / M - 1;
            const int nb = n - np - 1;
            rcInitGOP(np, nb);
            gopStart = true;
        } else {
            s.pictType = QKZ_PICTURE_P;
            const QKZ_EncMotionData& m = s.motionData[0];
            s.fCode[0][0] = m.forwHorFCode;
            s.fCode[0][1] = m.forwVertFCode;
            s.fCode[1][0] = s.fCode[1][1] = 15;
            s.sxf = m.sxf;
            s.syf = m.syf;
        }
        s.curSrc = &s.newSrc;
        s.curRef = &s.newRef;
    } else {
        s.pictType = QKZ_PICTURE_B;
        // The reference shown after this picture was coded before it, so a B picture comes one
        // position later than its display place.
        f = i - 1;
        // With M = 3, positions 2 and 3 use entries 1 and 2. The remainder never reaches M - 1
        // here, since those positions are reference pictures.
        const QKZ_EncMotionData& m = s.motionData[((i - 2) % M) + 1];
        s.fCode[0][0] = m.forwHorFCode;
        s.fCode[0][1] = m.forwVertFCode;
        s.fCode[1][0] = m.backHorFCode;
        s.fCode[1][1] = m.backVertFCode;
        s.sxf = m.sxf;
        s.syf = m.syf;
        s.sxb = m.sxb;
        s.syb = m.syb;
        // B pictures have stores of their own, so the two references survive for the next
        // pictures.
        s.curSrc = &s.auxSrc;
        s.curRef = &s.auxRef;
    }

    // The picture is read before anything is written, so that a missing picture leaves no headers.
    QKZ_YbrImage* image = source.isValid() ? source->getImage(f) : nullptr;
    if (!image || image->allocFailed || !image->yPlane || !image->cbPlane || !image->crPlane) return false;
    if (image->chromaFormat != s.chromaFormat) {
        pushError("Internal error: picture source chroma format differs from the encoder's.", "encodePicture");
        return false;
    }

    if (gopStart) {
        if (s.repeatSequenceHeader || !s.sequenceHeaderWritten) {
            writeSequenceHeader();
            if (!s.mpeg1) {
                writeSequenceExtension();
                writeSequenceDisplayExtension();
            }
            s.sequenceHeaderWritten = true;
        }
        writeGOPHeader(f0, i == 0);
    }
    // Moved on before coding, because writePicture compares it with nframes to recognise the last
    // picture.
    s.coded = i + 1;
    s.frameNumber = f;
    s.gopFirst = f0;
    s.temporalReference = f - f0;
    // Picture types are numbered from 1, the tables from 0.
    const int t = s.pictType - 1;
    s.framePredFrameDct = s.framePredFrameDctTab[t];
    s.qScaleType = s.qscaleTab[t];
    s.intraVlcFormat = s.intravlcTab[t];
    s.alternateScan = s.altscanTab[t];

    const int w = image->width, h = image->height;
    // Odd sizes round chrominance up, so the last column and row keep their samples.
    const int cw = image->chromaFormat == QKZ_CHROMA_444 ? w : (w + 1) / 2;
    const int ch = image->chromaFormat == QKZ_CHROMA_420 ? (h + 1) / 2 : h;
    copyPlane(image->yPlane, w, h, image->codedWidth, s.curSrc->plane[0], s.width, s.height);
    copyPlane(image->cbPlane, cw, ch, image->chromaWidth(), s.curSrc->plane[1], s.chromaWidth, s.chromaHeight);
    copyPlane(image->crPlane, cw, ch, image->chromaWidth(), s.curSrc->plane[2], s.chromaWidth, s.chromaHeight);

    // Cleared before any coding step, as encodePicture reads it afterwards to decide whether the
    // picture counts.
    s.pictureFailed = false;
    // The order is fixed: the vectors found here feed the prediction, and the macroblocks are then
    // coded against that prediction.
    motionEstimation();
    predictPicture();
    if (i == 0 && s.pictType == QKZ_PICTURE_I) rcTrialFirstPicture();
    writePictureGuarded();  // with the DCT type choice and the forward transform of each macroblock
    return true;
}
