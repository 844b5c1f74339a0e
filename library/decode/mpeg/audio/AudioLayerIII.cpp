// Layer III side information: reading, writing (as read or silent), the CRC word of what is
// written, main_data_begin and the refusals of the PCM operations.
#include "decode/mpeg/audio/AudioLayerIII.h"

#include "kernel/ErrorStack.h"

#include <cstring>
#include <string>

namespace {

const char kClass[] = "AudioLayerIII";

// The records of this class carry no file and line 0.
void pushRecord(const std::string& message, const char* cls, const char* operation) {
    qkzErrors().push(message, cls, operation, 0, "");
}

void pushRecord(const std::string& message, const std::string& detail, const char* cls, const char* operation) {
    qkzErrors().push(message, detail, cls, operation, 0, "");
}

// Adapts the stream writer to emitSideInfo, which runs once over the stream and once over the CRC
// register. Both sinks take the value first, while putBits takes the width first.
struct WriterSink {
    QKZ_WtBS& bs;
    void put(uint32_t value, int bits) { bs.putBits(bits, value); }
};

struct StreamSource {
    QKZ_RdBS& bs;
    uint32_t get(int bits) { return bs.getBits(bits); }
};

// Fields of up to 32 bits out of bytes with at least 7 more behind the last one read.
struct ByteSource {
    const uint8_t* bytes;
    int bit = 0;
    // The 8-byte window starts at the byte holding the next bit. Dropping up to 7 bits already
    // read leaves at least 57, enough for a 32-bit field. With bit 9 and 8 bits wanted, the window
    // starts at byte 1, is shifted left by 1 and then right by 56. A width of 0 is not allowed, as
    // it would shift by 64.
    uint32_t get(int bits) {
        const uint8_t* p = bytes + (bit >> 3);
        const uint64_t window = uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40 |
                                uint64_t(p[3]) << 32 | uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 |
                                uint64_t(p[6]) << 8 | p[7];
        const uint32_t value = uint32_t((window << (bit & 7)) >> (64 - bits));
        bit += bits;
        return value;
    }
};

struct CrcSink {
    QKZ_CRC16& crc;
    void put(uint32_t value, int bits) { crc.update(value & qkz_bits::lowMask(bits), bits); }
};

}  // namespace

AudioLayerIII::AudioLayerIII(QKZ_MpaFrame* f) : QKZ_AudioLayer(f, 3) {}

AudioLayerIII::~AudioLayerIII() = default;

// The lengths are the field widths added up. MPEG-1 stereo has 9 + 3 + 8 bits and four blocks of
// 59, 256 bits or 32 bytes; mono has 9 + 5 + 4 and two blocks, 136 bits or 17 bytes. LSF has
// blocks of 63 bits: 8 + 2 + 126 is 17 bytes, 8 + 1 + 63 is 9 bytes.
int AudioLayerIII::sideInfoLength() const {
    const bool stereo = frame->numChannels() == 2;
    if (frame->id == 1) return stereo ? 32 : 17;
    return stereo ? 17 : 9;
}

void AudioLayerIII::setMainDataBegin(uint32_t value) {
    // The limits are the largest values of the 9-bit and 8-bit fields that emitSideInfo writes. A
    // negative number passed in arrives as a huge unsigned one and is limited too.
    const uint32_t limit = frame->id == 1 ? 511u : 255u;
    if (value > limit) {
        pushRecord("main data value out of range:" + std::to_string(value), kClass, "setMainDataBegin");
        value = limit;
    }
    mainDataBeginValue = int32_t(value);
}

// Shared by both readers, so it only counts the bad blocks: readSideInfo turns the count into
// records, readSideInfoBytes into -1. The order of the reads is the stream order and has to match
// emitSideInfo.
template <class Source>
int AudioLayerIII::parseSideInfo(Source& src, int& badBlocks) {
    badBlocks = 0;
    // New side information makes whatever was decoded for the frame before invalid, so the flags
    // fall before any field is read.
    pcmReady = false;
    bitsRead = 0;
    mainDataRead = false;
    const int channels = channelCount();
    const bool mpeg1 = frame->id == 1;
    const bool mono = frame->modeBits() == 3;
    // Every read goes through here, so bitsRead ends as the full length of the side information, a
    // whole number of bytes.
    auto field = [&](int bits) -> int32_t {
        bitsRead += bits;
        return int32_t(src.get(bits));
    };
    int64_t sum = 0;
    if (mpeg1) {
        mainDataBeginValue = field(9);
        privateBits = field(mono ? 5 : 3);
        for (int ch = 0; ch < channels; ++ch)
            for (int band = 0; band < 4; ++band) scfsi[ch][band] = uint8_t(field(1));
    } else {
        mainDataBeginValue = field(8);
        privateBits = field(mono ? 1 : 2);
    }
    for (int gr = 0; gr < granuleCount(); ++gr)
        for (int ch = 0; ch < channels; ++ch) {
            GranuleInfo& g = granule[gr][ch];
            g.part23Length = field(12);
            sum += g.part23Length;
            g.bigValues = field(9);
            g.globalGain = field(8);
            g.scalefacCompress = field(mpeg1 ? 4 : 9);
            g.windowSwitching = field(1);
            // Both branches take 22 bits (2 + 1 + 10 + 9 or 15 + 4 + 3), which is why the length
            // of the side information does not depend on the block types.
            if (g.windowSwitching) {
                g.blockType = field(2);
                g.mixedBlock = field(1);
                for (int r = 0; r < 2; ++r) g.tableSelect[r] = field(5);
                for (int w = 0; w < 3; ++w) g.subblockGain[w] = field(3);
                // Only counted; parsing goes on, because the following fields still sit at their
                // usual places.
                if (g.blockType == 0) ++badBlocks;
                // With window switching the stream carries no region counts, so they are set here.
                // They always add up to 20, which makes regionBoundaries take row entry 22 as the
                // end of region 1.
                g.region0Count = (g.blockType == 2 && g.mixedBlock == 0) ? 8 : 7;
                g.region1Count = 20 - g.region0Count;
            } else {
                for (int r = 0; r < 3; ++r) g.tableSelect[r] = field(5);
                g.region0Count = field(4);
                g.region1Count = field(3);
            }
            // LSF frames have no preflag bit; readScaleFactorsLsf derives the value from
            // scalefacCompress.
            if (mpeg1) g.preflag = field(1);
            g.scalefacScale = field(1);
            g.count1TableSelect = field(1);
        }
    // Rounds the bit sum up to bytes. At most four lengths of 4095 bits give 16380 bits, which is
    // 2047 bytes and 4 bits, hence 2048.
    mainDataBytes = int32_t(sum / 8 + (sum % 8 ? 1 : 0));
    recodeRequired = false;
    return bitsRead / 8;
}

int AudioLayerIII::readSideInfo(QKZ_RdBS& bs) {
    StreamSource src{bs};
    int badBlocks = 0;
    const int bytes = parseSideInfo(src, badBlocks);
    for (int i = 0; i < badBlocks; ++i)
        pushRecord("Audio is corrupted.", "block_type == 0 in split block.", kClass, "readSideInfo");
    return bytes;
}

int AudioLayerIII::readSideInfoBytes(const uint8_t* bytes) {
    // Room for an 8-byte window at the last byte.
    uint8_t padded[32 + 8] = {};
    std::memcpy(padded, bytes, size_t(sideInfoLength()));
    ByteSource src{padded};
    int badBlocks = 0;
    const int length = parseSideInfo(src, badBlocks);
    // The fields are stored even when the result is -1, so a caller must not take -1 to mean that
    // the layer is unchanged.
    return badBlocks > 0 ? -1 : length;
}

// The same code feeds the stream and the CRC register, so the CRC covers exactly the bits written.
// A field added or moved here must change in parseSideInfo and sideInfoLength too.
template <class Sink>
void AudioLayerIII::emitSideInfo(Sink& sink, bool silent) const {
    const int channels = channelCount();
    const bool mono = frame->modeBits() == 3;
    if (frame->id == 1) {
        // A silent frame carries main_data_begin as well, as last parsed or set.
        sink.put(uint32_t(mainDataBeginValue), 9);
        if (mono)
            sink.put(uint32_t(privateBits), 5);
        else
            sink.put(silent ? 0u : uint32_t(privateBits), 3);
        for (int ch = 0; ch < channels; ++ch)
            for (int band = 0; band < 4; ++band) sink.put(silent ? 0u : scfsi[ch][band], 1);
    } else {
        sink.put(uint32_t(mainDataBeginValue), 8);
        sink.put(silent ? 0u : uint32_t(privateBits), mono ? 1 : 2);
    }
    const bool mpeg1 = frame->id == 1;
    for (int gr = 0; gr < granuleCount(); ++gr)
        for (int ch = 0; ch < channels; ++ch) {
            // All fields zero means a part2_3_length of 0, so the granule needs no main data. The
            // run is split because one put carries at most 32 bits.
            if (silent) {
                // 59 (MPEG-1) or 63 (LSF) zero bits.
                sink.put(0u, 30);
                if (mpeg1) {
                    sink.put(0u, 29);
                } else {
                    sink.put(0u, 17);
                    sink.put(0u, 16);
                }
                continue;
            }
            const GranuleInfo& g = granule[gr][ch];
            sink.put(uint32_t(g.part23Length), 12);
            sink.put(uint32_t(g.bigValues), 9);
            sink.put(uint32_t(g.globalGain), 8);
            sink.put(uint32_t(g.scalefacCompress), mpeg1 ? 4 : 9);
            sink.put(uint32_t(g.windowSwitching), 1);
            // The region counts are left out here, since a reader derives them from the block
            // type.
            if (g.windowSwitching & 1) {
                sink.put(uint32_t(g.blockType), 2);
                sink.put(uint32_t(g.mixedBlock), 1);
                for (int r = 0; r < 2; ++r) sink.put(uint32_t(g.tableSelect[r]), 5);
                for (int w = 0; w < 3; ++w) sink.put(uint32_t(g.subblockGain[w]), 3);
            } else {
                for (int r = 0; r < 3; ++r) sink.put(uint32_t(g.tableSelect[r]), 5);
                sink.put(uint32_t(g.region0Count), 4);
                sink.put(uint32_t(g.region1Count), 3);
            }
            if (mpeg1) sink.put(uint32_t(g.preflag), 1);
            sink.put(uint32_t(g.scalefacScale), 1);
            sink.put(uint32_t(g.count1TableSelect), 1);
        }
}

int AudioLayerIII::writeSideInfo(QKZ_WtBS& bs, bool silent) {
    const int rate = frame->bitRate();
    // The result is kept in recodeRequired, so a refused frame stays refused on later calls until
    // new side information or main data is read.
    bool modified = recodeRequired;
    if (frame->bitRateOverridden && frame->newBitRate != rate) modified = true;
    // A changed protection with protectionBit 0 means that a CRC word was added; removing one does
    // not count as a modification.
    if (frame->protectionChanged && frame->protectionBit == 0) modified = true;
    recodeRequired = modified;
    if (modified) {
        pushRecord("Library does support the modification of MP3 Audio", kClass, "writeSideInfo");
        return 0;
    }
    WriterSink writer{bs};
    emitSideInfo(writer, silent);
    if (frame->protectionBit == 0) {
        // The word covers the header's last 16 bits and the side information as written.
        QKZ_CRC16 crc;
        crc.update(frame->headerLowBits(), 16);
        CrcSink sink{crc};
        emitSideInfo(sink, silent);
        frame->crc = crc.reg;
    }
    return sideInfoLength();
}

int AudioLayerIII::writeMainData(QKZ_WtBS&, bool) { return 1; }

// Works on the member register, unlike writeSideInfo with its local one, and leaves it at 0xFFFF
// on both paths. The header bits must go in before the side information, since a CRC depends on
// the order.
uint16_t AudioLayerIII::computeCRC(bool silent) {
    crcRegister.reg = 0xFFFF;
    crcRegister.update(frame->headerLowBits(), 16);
    if (!silent) {
        crcRegister.reg = 0xFFFF;
        pushRecord("can't compute CRC for non silent frames", kClass, "computeCRC");
        return 0;
    }
    CrcSink sink{crcRegister};
    emitSideInfo(sink, true);
    const uint16_t word = crcRegister.reg;
    crcRegister.reg = 0xFFFF;
    return word;
}

QKZ_PCMBite* AudioLayerIII::reconPCMBite(QKZ_SynthesisFilter&, QKZ_PCMBite*) {
    pushRecord("Layer III audio not fully supported yet.", "AudioLayer", "reconPCMBite");
    return nullptr;
}

void AudioLayerIII::outputSubbands(std::ostream&, int, int) {
    pushRecord("Layer III audio not fully supported yet.", "AudioLayer", "outputSubbands");
}

// Scale factors, huffmanRest and zeroStart keep their old contents; mainDataRead tells whether
// they belong to the frame held.
void AudioLayerIII::clearMainData() {
    std::memset(spectralValues, 0, sizeof spectralValues);
    mainDataRead = false;
}

// The layer keeps a pointer to header. As header is declared before layer, it is constructed first
// and destroyed last.
QKZ_MP3FrameSlot::QKZ_MP3FrameSlot() : layer(&header) {}

QKZ_MP3FrameSlot::~QKZ_MP3FrameSlot() = default;
