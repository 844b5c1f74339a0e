// The edit log's closing lines: the output settings and the statistics of what was written.
#include "edit/editor/Editor.h"

#include <algorithm>
#include <cinttypes>

#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/mux/TSPacketizer.h"
#include "kernel/ErrorStack.h"
#include "kernel/Saturate.h"
#include "kernel/TextFormat.h"

namespace {
constexpr const char* kAdviceClass = "Editor";
}

void QKZ_Editor::writeSettingsLog() {
    QKZ_Packetizer& pk = *packetizer;
    const QKZ_SystemsFormatTraits& traits = qkz_sf::traits(outputFormat);
    print(qkz::formatC("\nOutput format: %s", getOutputFormatName()));
    if (traits.video) print(qkz::formatC("Output Video bitrate: %d", outVidInfo.bitRate));
    if (traits.audio) print(qkz::formatC("Output Audio bitrate: %d", audioParams.bitRate));
    // The rate given, or the one the packetizer chose at its warm-up.
    print(qkz::formatC("Output Mux Rate: %d", qkz_num::toInt32(pk.multiplexRate)));
    if (traits.video) print(qkz::formatC("Output Picture Rate: %.2f", double(frameRate)));
    // VOB fixes its sectors and ids, so only the other program streams report them.
    if (traits.layer == QKZ_SystemsLayer::PROGRAM && !traits.dvdPacks) {
        if (videoSectorSize > 0) print(qkz::formatC("Output Video Sector Size: %d", videoSectorSize));
        if (audioSectorSize > 0) print(qkz::formatC("Output Audio Sector Size: %d", audioSectorSize));
        print(qkz::formatC("Output Video PID: %02x", videoStreamId >= 0 ? videoStreamId : pk.videoStreamId));
        print(qkz::formatC("Output Audio PID: %02x", audioStreamId >= 0 ? audioStreamId : pk.audioStreamId));
    } else if (traits.layer == QKZ_SystemsLayer::TRANSPORT) {
        std::string line = "OutputTSParams: ";
        line += qkz::formatC(" prog_num=%d", tsProgramNumber);
        line += qkz::formatC(", pmt_PID=0x%X", tsPMTPID);
        line += qkz::formatC(", pcr_PID=0x%X", tsPCRPID);
        line += qkz::formatC(", vid_PID=0x%X", tsVideoPID);
        line += qkz::formatC(", aud_PID=0x%X", tsAudioPID);
        if (hasPrivate) line += qkz::formatC(", klv_PID=0x%X", tsKLVPID);
        line += qkz::formatC(", PSI_per_sec=%f", double(psiPerSecond));
        print(line);
    }
}

void QKZ_Editor::writeStatisticsLog() {
    QKZ_Packetizer& pk = *packetizer;
    std::string text;
    text += qkz::formatC("video frames written = %d (%" PRId64 " bytes)\n", pk.videoUnits, pk.videoBytes);
    text += qkz::formatC("audio frames written = %d (%" PRId64 " bytes)\n", pk.audioUnits, pk.audioBytes);
    if (hasPrivate)
        text += qkz::formatC("KLV stream items written = %d (%" PRId64 " bytes)\n", pk.privateUnits, pk.privateBytes);
    if (pk.videoUnits > 0 && frameRate > 0.0f) {
        const float f = float(1.0 / (double(pk.videoUnits) / double(frameRate)));
        const int32_t v = qkz_num::toInt32(double(pk.videoBytes) * 8.0 * double(f));
        const int32_t k = qkz_num::toInt32(double(pk.privateBytes) * 8.0 * double(f));
        text += qkz::formatC("actual video bitrate = %d\n", v);
        if (hasPrivate) text += qkz::formatC("actual KLV bitrate = %d\n", k);
        const double needed = pk.muxRateFor(v, audioParams.bitRate, k);
        // Too low is judged as a decoder's buffer judges it: the average counts the bytes that
        // fill the buffer before the first picture is decoded, which arrive in time at a lower
        // rate. Without timed pictures the average stands.
        const double walk = pk.videoWalkRate();
        const double least = walk > 0.0 ? pk.muxRateFor(qkz_num::toInt32(walk), audioParams.bitRate, k) : needed;
        // The rate given, or the one a program or transport stream chose at its warm-up; the
        // elementary-stream packetizers choose none and so get no advice without a given rate.
        for (const std::string& advice :
             adviceTexts(pk.multiplexRate, needed, pk.videoUnderflow(), pk.videoBufferSize(), least,
                         vbvBufferSize.set && !(muxRate > 0.0)))
            QKZ_PUSH_WARNING(advice, kAdviceClass, "finish");
    }
    print(text);
}

std::vector<std::string> QKZ_Editor::adviceTexts(double rate, double needed, int32_t underflow, int32_t bufferSize,
                                                 double least, bool bufferOnlyGiven) {
    std::vector<std::string> advice;
    if (least < 0.0) least = needed;
    if (rate > 0.0) {
        if (rate < least)
            advice.push_back(
                qkz::formatC("Mux rate too low. Should be set to at least %d", roundBitRate(std::max(least, needed))));
        else if (rate > needed * 1.1)
            advice.push_back(qkz::formatC("Mux rate higher than necessary. Should be set to %d", roundBitRate(needed)));
    }
    if (underflow > 0 && rate > 0.0 && (bufferOnlyGiven || !(rate < least))) {
        const float p = float(double(underflow) * 1.6666666);
        const int64_t total = qkz_num::toInt64(double(p) + double(bufferSize));
        const int64_t units = total / 2048 + 1;
        advice.push_back(qkz::formatC("Video Buffer underflow. Try setting VBV buffer size to at least %d or try "
                                      "increasing the mux rate.",
                                      qkz_num::toInt32(double(units) * 2048.0)));
    }
    return advice;
}
