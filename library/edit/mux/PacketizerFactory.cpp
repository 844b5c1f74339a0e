#include "edit/mux/PacketizerFactory.h"

#include "edit/mux/ESPacketizers.h"
#include "edit/mux/PSPacketizer.h"
#include "edit/mux/TSPacketizer.h"

std::unique_ptr<QKZ_Packetizer> createPacketizer(int32_t format, QKZ_RawWtBS* out) {
    switch (format) {
        case 1:
            return std::make_unique<QKZ_AOPacketizer>(format, out);
        case 2:
            return std::make_unique<QKZ_VOPacketizer>(format, out);
        case 3:  // MPEG-1 system stream
        case 4:  // MPEG-2 program stream
        case 6:  // VCD
        case 8:  // VOB
            return std::make_unique<QKZ_PSPacketizer>(format, out);
        case 5:  // transport stream, 188-byte packets
        case 7:  // transport stream, 204-byte packets
            return std::make_unique<QKZ_TSPacketizer>(format, out);
        default:
            return nullptr;
    }
}
