/*
 * Holds what the layer coders share: choosing the coder, starting and ending a body read, checking
 * the CRC and turning subband samples into PCM. A layer's read begins with beginRead(), counts its
 * bits in bitsRead and finishes through endRead(), or through crcMatches() when the checksum
 * fails. That count decides how far the stream is skipped, so it must include each body bit
 * consumed. Failed reads zero the samples, so synthesis after them yields no sound of an older
 * frame's body.
 */
#include "decode/mpeg/audio/AudioLayer.h"

#include "decode/mpeg/audio/AudioLayerI.h"
#include "decode/mpeg/audio/AudioLayerII.h"
#include "decode/mpeg/audio/AudioLayerIII.h"
#include "kernel/ErrorStack.h"

#include <cstdio>
#include <cstring>
#include <string>

// 2 / 2^(i/3), from the two cube-root factors so that the table is a constant.
const double QKZ_AudioLayer::kScaleFactors[64] = {
#define QKZ_SF(i) 2.0 / (i % 3 == 0 ? 1.0 : i % 3 == 1 ? 1.2599210498948731648 : 1.5874010519681994748) / double(1ull << (i / 3))
    QKZ_SF(0),  QKZ_SF(1),  QKZ_SF(2),  QKZ_SF(3),  QKZ_SF(4),  QKZ_SF(5),  QKZ_SF(6),  QKZ_SF(7),
    QKZ_SF(8),  QKZ_SF(9),  QKZ_SF(10), QKZ_SF(11), QKZ_SF(12), QKZ_SF(13), QKZ_SF(14), QKZ_SF(15),
    QKZ_SF(16), QKZ_SF(17), QKZ_SF(18), QKZ_SF(19), QKZ_SF(20), QKZ_SF(21), QKZ_SF(22), QKZ_SF(23),
    QKZ_SF(24), QKZ_SF(25), QKZ_SF(26), QKZ_SF(27), QKZ_SF(28), QKZ_SF(29), QKZ_SF(30), QKZ_SF(31),
    QKZ_SF(32), QKZ_SF(33), QKZ_SF(34), QKZ_SF(35), QKZ_SF(36), QKZ_SF(37), QKZ_SF(38), QKZ_SF(39),
    QKZ_SF(40), QKZ_SF(41), QKZ_SF(42), QKZ_SF(43), QKZ_SF(44), QKZ_SF(45), QKZ_SF(46), QKZ_SF(47),
    QKZ_SF(48), QKZ_SF(49), QKZ_SF(50), QKZ_SF(51), QKZ_SF(52), QKZ_SF(53), QKZ_SF(54), QKZ_SF(55),
    QKZ_SF(56), QKZ_SF(57), QKZ_SF(58), QKZ_SF(59), QKZ_SF(60), QKZ_SF(61), QKZ_SF(62), 1e-20,
#undef QKZ_SF
};

std::unique_ptr<QKZ_AudioLayer> QKZ_AudioLayer::create(QKZ_MpaFrame* frame) {
    if (!frame) return nullptr;
    switch (frame->layer) {
    case QKZ_AUDIO_LAYER_I: return std::make_unique<QKZ_AudioLayerI>(frame);
    case QKZ_AUDIO_LAYER_II: return std::make_unique<QKZ_AudioLayerII>(frame);
    case QKZ_AUDIO_LAYER_III: return std::make_unique<AudioLayerIII>(frame);
    default: return nullptr;
    }
}

QKZ_AudioLayer::QKZ_AudioLayer(QKZ_MpaFrame* f, int blocks) : frame(f), blockCount(blocks) {}

QKZ_AudioLayer::~QKZ_AudioLayer() = default;

// Clears all 36 rows, also for Layer I, but leaves the allocation and scale factors alone.
void QKZ_AudioLayer::silence() { std::memset(subbandSample, 0, sizeof subbandSample); }

// The state is reset before the header is tested, so a refused frame cannot pass for one that was
// read. The header must already be parsed, as the test uses its fields.
bool QKZ_AudioLayer::beginRead(const char* cls) {
    pcmReady = false;
    bitsRead = 0;
    bodyReadable = false;
    frameRead = false;
    crcRegister.reg = 0xFFFF;
    const int index = frame->bitRateIndex();
    if (index != 0 && index != 15 && frame->samplingCode() != 3) return true;
    pushBroken(cls, "readSideInfo");
    silence();
    return false;
}

void QKZ_AudioLayer::pushBroken(const char* cls, const char* operation, bool shortFrame) const {
    char detail[96];
    std::snprintf(detail, sizeof detail,
                  shortFrame ? "Audio frame too short for its allocation fields: header bits 0x%04X"
                             : "Audio frame without a known length or allocation table: header bits 0x%04X",
                  unsigned(frame->headerBits));
    QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", detail, cls, operation);
}

bool QKZ_AudioLayer::crcMatches(QKZ_RdBS& bs, const char* cls) {
    const uint16_t computed = crcRegister.reg;
    // Reset before any return, so that the next use starts from 0xFFFF whether or not this frame
    // carries a CRC word.
    crcRegister.reg = 0xFFFF;
    if (!crcPresent || computed == frame->crc) return true;
    QKZ_PUSH_ERROR("ERROR - invalid checksum for block. Got " + std::to_string(frame->crc) + " correct is " +
                       std::to_string(computed),
                   cls, "readSideInfo");
    silence();
    skipToFrameEnd(bs);
    bodyReadable = false;
    frameRead = false;
    return false;
}

void QKZ_AudioLayer::skipToFrameEnd(QKZ_RdBS& bs) {
    // The header and CRC word are in neither term. A 384-byte frame with a CRC has 378 payload
    // bytes, or 3024 bits; after 2000 bits read, 1024 are skipped. An unknown length of 0 makes
    // the payload negative, and the stream then stays where it is.
    const int64_t left = 8 * int64_t(frame->payloadLength()) - bitsRead;
    if (left > 0) bs.skipBits(left);
}

void QKZ_AudioLayer::endRead(QKZ_RdBS& bs) {
    // Measured against the length in the header as read, not the one at a chosen new bit rate.
    ancillaryBits = 8 * frame->payloadLength() - bitsRead;
    readAncillaryBits = ancillaryBits;
    frameRead = true;
    skipToFrameEnd(bs);
    recodeRequired = false;
    // The SNR reference belonged to the previous frame's allocation and has to be computed again
    // for this one.
    snrReady = false;
}

QKZ_PCMBite* QKZ_AudioLayer::reconPCMBite(QKZ_SynthesisFilter& filter, QKZ_PCMBite* bite) {
    const int channels = channelCount();
    const int rows = rowCount();
    const int samples = 32 * rows;
    if (!bite) {
        // A bite without sample memory is made anew too, so a failed allocation is tried again on
        // the next call.
        if (!pcmBite || pcmBite->numChannels != channels || pcmBite->samplesPerChannel != samples ||
            !pcmBite->channelSamples[0])
            pcmBite = std::make_unique<QKZ_PCMBite>(channels, samples, float(frame->samplingFreq()));
        if (!pcmBite->channelSamples[0]) return nullptr;  // the bite pushed "Out of memory."
        // A reused bite was matched by its counts alone, so its rate may be that of an earlier
        // frame. A caller's bite does not get its rate set here.
        pcmBite->samplingRate = float(frame->samplingFreq());
        bite = pcmBite.get();
    } else if (bite->samplesPerChannel < samples || bite->numChannels < channels || !bite->channelSamples[0] ||
               (channels == 2 && !bite->channelSamples[1])) {
        QKZ_PUSH_ERROR("Internal error: PCMBite too small for the frame.", "AudioLayer", "reconPCMBite");
        return nullptr;
    }
    // The channels' histories are apart, so each channel's rows go through at once.
    for (int ch = 0; ch < channels; ++ch) filter.synthesizeRows(subbandSample[ch][0], rows, ch, bite->channelSamples[ch]);
    pcmReady = true;
    return bite;
}
