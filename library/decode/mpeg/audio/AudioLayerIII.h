// Layer III bodies: side information, main data (scale factors and Huffman-coded spectral
// values) and main_data_begin, for MPEG-1 frames (two granules) and the lower sampling
// frequencies of MPEG-2 (one granule, "LSF").
//
// Layer III audio is never turned into PCM: frames are copied with newly written side
// information, or replaced by silent frames. The two PCM operations refuse with "Layer III
// audio not fully supported yet." (class "AudioLayer").
//
// Reading: after the frame's own read (header and CRC word), readSideInfo takes the side
// information from the same stream and leaves it byte-aligned behind it. The main data of a
// frame starts main_data_begin bytes before the frame's own main data, in the bit reservoir:
// the caller gives readMainData a reader placed there (the audio frame decoder keeps the
// reservoir). Each granule and channel ends exactly part2_3_length bits after its start,
// whatever its codes hold.
//
// Writing: writeSideInfo writes the side information as read (main_data_begin as last set),
// or the side information of a silent frame, and stores the CRC word of what it wrote in the
// frame when its protectionBit is 0; the caller then writes the header once more. A frame
// whose audio was changed (a new bit rate, a gain, a CRC added) cannot be written: the
// editor copies the main data bytes itself.
#pragma once

#include "decode/mpeg/audio/AudioLayer.h"

#include <cstdint>

class AudioLayerIII : public QKZ_AudioLayer {
public:
    // The side-information fields of one granule and channel, as the standard names them.
    struct GranuleInfo {
        int32_t part23Length = 0;
        int32_t bigValues = 0;
        int32_t globalGain = 0;
        int32_t scalefacCompress = 0;
        int32_t windowSwitching = 0;
        int32_t blockType = 0;
        int32_t mixedBlock = 0;
        int32_t tableSelect[3] = {};
        int32_t subblockGain[3] = {};
        int32_t region0Count = 0;
        int32_t region1Count = 0;
        int32_t preflag = 0;
        int32_t scalefacScale = 0;
        int32_t count1TableSelect = 0;
    };

    // The frame is kept, not owned, and must outlive the layer.
    explicit AudioLayerIII(QKZ_MpaFrame* frame);
    ~AudioLayerIII() override;

    void computeSubbandSnr() override {}
    // Reads the side information from the stream's position (behind the header and its CRC
    // word). Past the end of the data the fields read as ones. Returns the bytes read: 9, 17
    // or 32. Pushes "Audio is corrupted." for a window-switching block of block_type 0 and
    // goes on with the region counts of block types 1 and 3.
    int readSideInfo(QKZ_RdBS& bs) override;
    // The same from the side-information bytes of the frame as read (sideInfoLength of them),
    // with the same fields and result, but without a record: -1 instead for a window-switching
    // block of block_type 0.
    int readSideInfoBytes(const uint8_t* bytes);
    // Reads the scale factors and spectral values of every granule and channel from the
    // reader's position (the start of the frame's main data in the reservoir). Reports
    // nothing; returns 1.
    int readMainData(QKZ_RdBS& bs) override;
    // Writes the side information (silent: that of a frame without main data) and stores its
    // CRC word in the frame when protectionBit is 0. Returns 9, 17 or 32; 0 with nothing
    // written and "Library does support the modification of MP3 Audio" when the frame's audio
    // was changed (a new bit rate, recodeRequired, or a CRC word added).
    int writeSideInfo(QKZ_WtBS& bs, bool silent) override;
    // Writes nothing: the caller copies the main data bytes. Returns 1.
    int writeMainData(QKZ_WtBS& bs, bool silent) override;
    // Refused: the record and null.
    QKZ_PCMBite* reconPCMBite(QKZ_SynthesisFilter& filter, QKZ_PCMBite* bite) override;
    // Refused: the record, nothing printed.
    void outputSubbands(std::ostream& out, int subband, int channel) override;
    QKZ_AudioFormat format() const override { return QKZ_AUDIO_LAYER_III; }
    // The CRC word of the frame written silent (header bits with the new bit rate, then the
    // silent side information). silent false: "can't compute CRC for non silent frames" and 0.
    uint16_t computeCRC(bool silent) override;

    // Decodes the Huffman data of one granule and channel, with a budget of bits counted from
    // the reader's position, into spectralValues. The reader ends exactly budget bits on (at
    // the start when the budget is negative). Returns the budget minus the bits the codes
    // used (negative after an overrun).
    int readHuffmanData(QKZ_RdBS& bs, int budget, int granule, int channel);

    // The ends of the big-value regions 0 and 1 (in values) of a granule and channel: 36 and
    // 576 for short blocks, else from the scale-factor band boundaries of the frame's rate,
    // no later than 2 x big_values. False (both 0) for the reserved sampling frequency.
    bool regionBoundaries(int granule, int channel, int& r1, int& r2) const;
    // The LSF scale-factor lengths of a scalefac_compress value, for a channel that is or is
    // not the right channel of intensity stereo. Returns the partition table's selector 0-2
    // (3 is added for intensity), or -1 for an intensity value that fits no range (slen left
    // as it was); preflag is 1 only for the third range without intensity.
    static int lsfScaleLengths(int scalefacCompress, bool intensityRight, int32_t slen[4], int& preflag);

    // Bytes of side information for the frame's ID and channel count: 32, 17, 17 or 9.
    int sideInfoLength() const;
    // Stores main_data_begin; above 511 (MPEG-1) or 255 (LSF), compared unsigned, pushes
    // "main data value out of range:<value>" and stores the limit.
    void setMainDataBegin(uint32_t value);
    int32_t mainDataBegin() const { return mainDataBeginValue; }
    // Bytes of main data of the frame: the sum of part2_3_length, rounded up to bytes.
    int32_t mainDataLength() const { return mainDataBytes; }

    // Clears the spectral values and marks the main data as not read: the frame's reservoir
    // is not held.
    void clearMainData();

    uint8_t scfsi[2][4] = {};  // MPEG-1 only, per channel and band group
    int32_t privateBits = 0;
    GranuleInfo granule[2][2];  // granule, channel
    int32_t scalefacLong[2][2][21] = {};
    int32_t scalefacShort[2][2][13][3] = {};  // band 12 is always 0
    int32_t spectralValues[576] = {};  // the granule and channel decoded last
    bool mainDataRead = false;  // readMainData ran for the frame held

    // What the Huffman decoding of each granule and channel met: the budget left when the
    // codes ended (0 for a granule whose codes fill part2_3_length exactly; negative when
    // they ran past it), and the index where the zero region begins.
    int32_t huffmanRest[2][2] = {};
    int32_t zeroStart[2][2] = {};

private:
    int granuleCount() const { return frame->id == 1 ? 2 : 1; }
    // Reads the scale factors of one granule and channel; returns their bits.
    int readScaleFactorsMpeg1(QKZ_RdBS& bs, int gr, int ch);
    int readScaleFactorsLsf(QKZ_RdBS& bs, int ch);
    // The side-information fields in stream order from a source of bit fields; badBlocks
    // counts the window-switching blocks of block_type 0.
    template <class Source>
    int parseSideInfo(Source& src, int& badBlocks);
    // The side-information bits exactly as writeSideInfo writes them (silent or not), into a
    // writer and/or the CRC register.
    template <class Sink>
    void emitSideInfo(Sink& sink, bool silent) const;

    int32_t mainDataBeginValue = 0;
    int32_t mainDataBytes = 0;
    int32_t lsfSlen[4] = {};  // the LSF lengths last found (kept for scalefac_compress 511)
};

// One frame slot of the MP3 segment source: an input frame's header, the layer bound to that
// header, the frame's main data bytes and its time stamps. Not copyable: the layer points at
// the slot's own header, so the owner keeps its slots in a fixed array.
struct QKZ_MP3FrameSlot {
    // The largest main-data length side information can state (four part2_3_length values of
    // 4095 bits), in bytes.
    static constexpr int kMainDataSize = 2048;

    QKZ_MP3FrameSlot();
    ~QKZ_MP3FrameSlot();
    QKZ_MP3FrameSlot(const QKZ_MP3FrameSlot&) = delete;
    QKZ_MP3FrameSlot& operator=(const QKZ_MP3FrameSlot&) = delete;

    int32_t frameNumber = -1;  // -1 when the slot is free
    bool silent = false;
    bool placed = false;  // the frame's main_data_begin in the output is fixed
    uint8_t mainData[kMainDataSize] = {};
    uint8_t sideInfo[32] = {};  // the frame's side information as read (sideInfoLength bytes)
    int32_t frameLength = 0;    // bytes of the whole frame, as its header states
    int32_t mainDataLength = 0;  // bytes held in mainData
    int32_t unwritten = 0;       // of them, not yet written
    QKZ_MpaFrame header;
    AudioLayerIII layer;  // bound to header
    int64_t packetPTS = -1;  // 90 kHz ticks
    int64_t inputPTS = -1;
    int64_t outputPTS = -1;
};
