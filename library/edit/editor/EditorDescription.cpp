// The editor's description of what it wrote.

#include <cmath>

#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/editor/Editor.h"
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
    QKZ_TransportFacts ts;
    if (!pk.transportFacts(ts)) return;
    description.pcrPID = ts.pcrPID;
    description.programNumber = ts.programNumber;
    if (ts.patWritten) description.transportStreamId = ts.transportStreamId;

    const float frameRate = outVidInfo.frameRate;
    const int32_t pictures = description.numPictures;
    auto rateOf = [&](int64_t packets) {
        return MpegDescrImpl::averageBitRate(packets, ts.packetSize, pictures, frameRate);
    };
    // The map's own entry counts the PAT's packets with its own.
    description.addComponent(2, Component::kRolePMT, ts.pmtPID, rateOf(ts.pmtPackets));
    if (!ts.pmtWritten) return;
    for (const QKZ_TransportFacts::Stream& s : ts.streams) {
        // Every packet of the PID counts, the PCR-only ones of the PCR PID among them.
        description.addComponent(s.type, s.pid == description.pcrPID ? Component::kRolePCR : Component::kRoleOther,
                                 s.pid, rateOf(s.packets));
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
