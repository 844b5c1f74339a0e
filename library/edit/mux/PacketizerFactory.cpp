/*
 * Picks the packetizer for an output format from the layer in the format's traits. The caller owns
 * the result and must check for nullptr, which comes with a pushed error record when the format
 * has no layer that can be written.
 */
#include "edit/mux/PacketizerFactory.h"

#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/mux/ESPacketizers.h"
#include "edit/mux/PSPacketizer.h"
#include "edit/mux/TSPacketizer.h"
#include "kernel/ErrorStack.h"

#include <string>

std::unique_ptr<QKZ_Packetizer> createPacketizer(int32_t format, QKZ_RawWtBS* out) {
    const QKZ_SystemsFormatTraits& traits = qkz_sf::traits(format);
    switch (traits.layer) {
        case QKZ_SystemsLayer::ELEMENTARY:
            // Only the elementary layer splits by content; traits without video are taken as
            // audio.
            if (traits.video) return std::make_unique<QKZ_VOPacketizer>(format, out);
            return std::make_unique<QKZ_AOPacketizer>(format, out);
        case QKZ_SystemsLayer::PROGRAM:
            return std::make_unique<QKZ_PSPacketizer>(format, out);
        case QKZ_SystemsLayer::TRANSPORT:
            return std::make_unique<QKZ_TSPacketizer>(format, out);
        // Leaves the switch for the error below, as would a layer value that matches no case.
        case QKZ_SystemsLayer::NONE:
            break;
    }
    QKZ_PUSH_ERROR("Can't generate output format " + std::to_string(format) + ".", "PacketizerFactory",
                   "createPacketizer");
    return nullptr;
}
