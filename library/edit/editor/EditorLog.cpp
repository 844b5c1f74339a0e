// The edit log's closing lines: the output settings and the statistics of what was written.
#include "edit/editor/Editor.h"

#include <cinttypes>

#include "edit/mux/TSPacketizer.h"
#include "kernel/Saturate.h"
#include "kernel/TextFormat.h"

void QKZ_Editor::writeSettingsLog() {
    QKZ_Packetizer& pk = *packetizer;
    print(qkz::formatC("\nOutput format: %s", getOutputFormatName()));
    if (outputFormat != 1) print(qkz::formatC("Output Video bitrate: %d", outVidInfo.bitRate));
    if (outputFormat != 2) print(qkz::formatC("Output Audio bitrate: %d", audioParams.bitRate));
    // The rate given, or the one the packetizer chose at its warm-up.
    print(qkz::formatC("Output Mux Rate: %d", qkz_num::toInt32(pk.multiplexRate)));
    if (outputFormat != 1) print(qkz::formatC("Output Picture Rate: %.2f", double(frameRate)));
    if (outputFormat == 3 || outputFormat == 4 || outputFormat == 6) {
        if (videoSectorSize > 0) print(qkz::formatC("Output Video Sector Size: %d", videoSectorSize));
        if (audioSectorSize > 0) print(qkz::formatC("Output Audio Sector Size: %d", audioSectorSize));
        print(qkz::formatC("Output Video PID: %02x", videoStreamId >= 0 ? videoStreamId : pk.videoStreamId));
        print(qkz::formatC("Output Audio PID: %02x", audioStreamId >= 0 ? audioStreamId : pk.audioStreamId));
    } else if (outputFormat == 5 || outputFormat == 7) {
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
    }
    print(text);
}
