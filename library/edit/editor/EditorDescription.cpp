// The editor's description of what it wrote.

#include <cmath>

#include "decode/mpeg/systems/PSI.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/editor/Editor.h"
#include "edit/mux/TSPacketizer.h"
#include "kernel/Saturate.h"

void QKZ_Editor::fillDescription() {
    if (!packetizer) return;
    QKZ_Packetizer& pk = *packetizer;
    description = MpegDescrImpl();
    description.rsFlag = false;
    description.numPictures = pk.videoUnits;

    // The time code of the first picture written, with its own drop-frame flag.
    description.vidInfo = outVidInfo;
    description.vidInfo.gop0TimeCode = pk.startTimeCode;
    description.vidInfo.gop0TimeCode.setDropFrame(pk.startDropFrame);
    description.closedGOP = true;

    // The destination's own name: the stream may be writing a temporary file beside it.
    description.fileName = outputName;
    // The rate the packetizer runs at, as the log reports it.
    const double rate = std::isfinite(pk.multiplexRate) ? std::trunc(pk.multiplexRate) : 0.0;
    description.muxRate = qkz_num::toInt32(rate);
    description.streamRate = description.muxRate;

    if (!qkz_sf::isTransport(outputFormat)) return;
    const auto* ts = dynamic_cast<const QKZ_TSPacketizer*>(packetizer.get());
    if (ts == nullptr) return;
    description.pcrPID = ts->getPCRPID();
    description.programNumber = ts->getProgramNumber();
    const QKZ_PAT* pat = ts->getPAT();
    if (pat != nullptr) description.transportStreamId = pat->transportStreamId;

    const int32_t packetSize = ts->getPacketSize();
    const float frameRate = outVidInfo.frameRate;
    const int32_t pictures = description.numPictures;
    auto rateOf = [&](int32_t pid) {
        return MpegDescrImpl::averageBitRate(ts->packetsOnPID(pid), packetSize, pictures, frameRate);
    };
    // The map's own entry counts the PAT's packets with its own.
    description.addComponent(2, Component::kRolePMT, ts->getPMTPID(), rateOf(ts->getPMTPID()));
    const QKZ_PMT* pmt = ts->getPMT();
    if (pmt == nullptr) return;
    for (int i = 0; i < pmt->getStreamCount(); ++i) {
        const int32_t pid = pmt->getStreamPID(i);
        // Every packet of the PID counts, the PCR-only ones of the PCR PID among them.
        description.addComponent(pmt->getStreamType(i),
                                 pid == description.pcrPID ? Component::kRolePCR : Component::kRoleOther, pid,
                                 rateOf(pid));
    }
}

void QKZ_Editor::updateOutputFileInfo() {
    if (description.fileName.empty()) description.fileName = outputName;
    // A run that was not committed left the destination as it was (or absent): it wrote nothing
    // there, whatever an older file of that name holds.
    if (!committed) {
        description.fileSize = 0;
        return;
    }
    description.readFileStatus();
}
