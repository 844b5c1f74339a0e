// Layer coders: the body of one MPEG audio frame in decoded form.
//
// A coder holds what follows a frame header: the bit allocation, the scale factors and the
// dequantized subband samples, and turns them into PCM through the synthesis filter.
// QKZ_AudioLayerI, QKZ_AudioLayerII and AudioLayerIII (which never makes PCM) are its kinds.
// One coder is reused frame after frame: each read replaces the frame's state.
//
// Calling order for one frame: QKZ_MpaFrame::read (the header) on the bit stream, then
// readSideInfo and readMainData on the same stream, then reconPCMBite and scaleSamples as
// needed. After readMainData the stream stands at the frame's end.
//
// Writing re-codes in the subband domain, never through PCM: the frame's write (the header),
// writeSideInfo and writeMainData on one bit writer, then alignByte. writeSideInfo stores the
// new CRC word in the frame whenever its protectionBit is 0, so the caller then writes the
// header once more over the frame's first bytes. A frame written is exactly headerLength +
// newDataLength bytes. Writing leaves the frame's state in place: a frame can be written
// more than once.
//
// Frames that cannot be read (free format, bitrate_index 15, the reserved sampling frequency)
// and frames whose CRC word does not match leave a record on the error stack, silent
// samples, and -1 from the reads; the coder can go on with the next frame.
#pragma once

#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/AudioParams.h"
#include "decode/mpeg/audio/CRC16.h"
#include "decode/mpeg/audio/PCMBite.h"
#include "decode/mpeg/audio/SynthesisFilter.h"

#include <cstdint>
#include <memory>
#include <ostream>

class QKZ_AudioLayer {
public:
    // A new coder for the frame's layer (the frame is kept, not owned, and must outlive the
    // coder): Layer I (code 3), Layer II (code 2) or Layer III (code 1, AudioLayerIII). None for
    // any other code or a null frame.
    static std::unique_ptr<QKZ_AudioLayer> create(QKZ_MpaFrame* frame);

    virtual ~QKZ_AudioLayer();
    QKZ_AudioLayer(const QKZ_AudioLayer&) = delete;
    QKZ_AudioLayer& operator=(const QKZ_AudioLayer&) = delete;

    // Fills subbandSnr (dB) from the allocation in hand, in the allocation table it was read or
    // last written with, and sets snrReady: the reference that re-allocation steers by.
    virtual void computeSubbandSnr() = 0;

    // Reads the allocation and scale factors after the header. 1, or -1 for a frame that
    // cannot be read or (Layer I) whose CRC does not match: a record, silent samples, and the
    // stream at the frame's end where its length is known.
    virtual int readSideInfo(QKZ_RdBS& bs) = 0;
    // Reads, dequantizes and scales the sample codes into subbandSample and skips the
    // ancillary bits, leaving the stream at the frame's end. 1, or -1 (silent samples) when
    // the side information failed or (Layer II) the CRC does not match.
    virtual int readMainData(QKZ_RdBS& bs) = 0;
    // Synthesizes the frame's PCM: 32 samples per row and channel at sample offset 32 x row.
    // Without a bite the coder's own bite is used, made anew whenever the frame's channel or
    // sample count differs from it. A caller's bite stays the caller's; one with too few
    // samples or channels gets "Internal error: PCMBite too small for the frame." and null.
    // Null also when the own bite cannot be allocated. Sets pcmReady.
    virtual QKZ_PCMBite* reconPCMBite(QKZ_SynthesisFilter& filter, QKZ_PCMBite* bite);
    // Prints one subband's samples of one channel, one value a line (a debugging aid).
    virtual void outputSubbands(std::ostream& out, int subband, int channel) = 0;
    virtual QKZ_AudioFormat format() const = 0;

    // Writes the allocation, (Layer II) scale-factor selection and scale factors of the frame
    // held, re-coding the body first when a new bit rate, a gain (scaleSamples), an added CRC
    // that does not fit, recodeRequired or a body longer than the frame asks for it. silent,
    // or a frame whose read failed, writes the body of a frame without any bits allocated.
    // Stores computeCRC in the frame's crc when its protectionBit is 0. Returns 1; -1 with
    // nothing written and "Broken MPEG." (operation "writeSideInfo") when the header at the
    // new bit rate gives no frame length or allocation table.
    virtual int writeSideInfo(QKZ_WtBS& bs, bool silent) = 0;
    // Writes the quantized sample codes (none when silent or the side information was written
    // silent) and ancillaryBits zero bits. Returns 1; -1 with nothing written when the last
    // writeSideInfo refused the frame.
    virtual int writeMainData(QKZ_WtBS& bs, bool silent) = 0;
    // The CRC-16 over the header bits (with the new bit rate) and the protected side
    // information as it will be written; over the zero allocation alone when silent.
    virtual uint16_t computeCRC(bool silent) = 0;

    // Multiplies the samples by gain and re-picks each scale factor as the smallest whose
    // value holds the scaled one (index 63 becomes 62; a value beyond 2.0 keeps its index).
    // Takes the SNR reference first when snrReady is false; sets recodeRequired and
    // scaleFactorsFit.
    void scaleSamples(double gain);
    // The subbands that Layer II re-allocation serves first; -1 leaves an end open.
    void setSubbandRange(int first, int last) {
        firstSubband = first;
        lastSubband = last;
    }

    // Scale-factor values by index: 2^(1 - i/3) for 0..62, and 1e-20 for 63 (no allocation).
    static const double kScaleFactors[64];

    // Sample rows of one frame: 12 for Layer I, 36 for Layer II.
    int rowCount() const { return 12 * blockCount; }

    uint16_t sblimit = 32;  // subbands that carry allocation fields
    uint16_t bound = 32;    // first subband of the joint-stereo region (sblimit when none)
    QKZ_MpaFrame* const frame;
    const int32_t blockCount;  // scale-factor blocks of 12 rows: 1 (Layer I) or 3
    uint16_t allocation[2][32] = {};
    uint16_t scaleFactor[2][3][32] = {};
    bool scaleFactorsFit = false;
    uint16_t sampleCode[2][3][32] = {};  // codes of the rows in hand
    double rowWork[2][3][32] = {};
    double subbandSample[2][36][32] = {};  // dequantized and scaled; row r in block r / 12
    std::unique_ptr<QKZ_PCMBite> pcmBite;  // made by reconPCMBite without a caller's bite
    bool pcmReady = false;
    double subbandSnr[2][32] = {};
    bool snrReady = false;
    bool crcPresent = false;
    bool recodeRequired = false;
    int32_t bitsRead = 0;       // side information and sample codes read from the frame
    int32_t ancillaryBits = 0;  // bits between the coded data and the frame's end
    int32_t firstSubband = -1;
    int32_t lastSubband = -1;
    QKZ_CRC16 crcRegister;  // 0xFFFF between uses

    // What a layer tells the re-allocation: the bits of the next step of a cell (sample codes,
    // plus scale factors and selection on the first), its SNR at a code, its largest code.
    struct Steps {
        virtual int64_t price(int ch, int sb, int fromCode) const = 0;
        virtual double snr(int sb, int code) const = 0;
        virtual int maxCode(int sb) const = 0;

    protected:
        ~Steps() = default;
    };

protected:
    QKZ_AudioLayer(QKZ_MpaFrame* frame, int blockCount);

    // Channels of the frame held, 1 or 2.
    int channelCount() const { return frame->numChannels() == 1 ? 1 : 2; }
    // Starts a read: clears pcmReady and bitsRead. When the header gives no frame length or
    // allocation table pushes "Broken MPEG." (class cls, operation "readSideInfo"), silences
    // the frame and returns false.
    bool beginRead(const char* cls);
    // Takes the CRC register's value (resetting it) and compares it with the frame's word
    // when the frame carries one. On a mismatch pushes the checksum record (class cls,
    // operation "readSideInfo"), silences the frame, skips to its end and returns false.
    bool crcMatches(QKZ_RdBS& bs, const char* cls);
    // Ends a successful body read: ancillaryBits, the flags, and the stream to the frame's end.
    void endRead(QKZ_RdBS& bs);
    // Zero subband samples for every row and channel.
    void silence();
    // Skips what is left of the frame's payload after bitsRead bits.
    void skipToFrameEnd(QKZ_RdBS& bs);
    // CRC register feed and bit count of one side-information field.
    uint32_t readField(QKZ_RdBS& bs, int bits, bool crc) {
        const uint32_t v = bs.getBits(bits);
        bitsRead += bits;
        if (crc) crcRegister.update(v, bits);
        return v;
    }

    // Pushes "Broken MPEG." for a header without a frame length or allocation table, or (short)
    // for a frame too short to hold its allocation fields.
    void pushBroken(const char* cls, const char* operation, bool shortFrame = false) const;
    // Writes ancillaryBits zero bits.
    void writeAncillary(QKZ_WtBS& bs) const;
    // Whether the body must be re-coded before it is written (stored in recodeRequired).
    // keepsWithAddedCrc: an added CRC alone may keep the coded body when it still fits.
    bool decideRecode(bool keepsWithAddedCrc);
    // The bitrate_index the frame is written with.
    int writeIndex() const { return frame->bitRateOverridden ? frame->newBitRateIndex : frame->bitRateIndex(); }

    // The greedy re-allocation over the cells below sblimit. Returns the budget minus the bits
    // spent. The range first..last, when it holds an open cell, is searched first.
    int64_t reallocate(int64_t budget, const Steps& steps, int first, int last);

    bool bodyReadable = false;  // the side information of the frame held was read
    bool frameRead = false;     // the whole body of the frame held was read
    int32_t readAncillaryBits = 0;  // ancillaryBits as the read left them
    int writeState = 0;  // the last writeSideInfo: 1 coded, 2 silent, -1 refused
};
