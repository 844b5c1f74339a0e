#include "decode/mpeg/systems/KLVRdBS.h"

#include "kernel/ErrorStack.h"

namespace {

constexpr int kPrivateStream1 = 0xBD;
constexpr uint8_t kKeyPrefix[4] = {0x06, 0x0E, 0x2B, 0x34};

}  // namespace

QKZ_KLVRdBS::QKZ_KLVRdBS(const std::string& name, QKZ_SystemsFormat format)
    : QKZ_PktRdBS(name, format, kPrivateStream1) {
    if (!getRd()) return;
    if (!isTransportStream() && !isProgramStream()) {
        qkzErrors().push("Cannot open `" + name + "' as a KLV stream because it is not a program or transport stream.");
        dropRd();
        return;
    }
    commonInit();
}

QKZ_KLVRdBS::~QKZ_KLVRdBS() = default;

QKZ_TimeStamp QKZ_KLVRdBS::getFirstPTS(int64_t) { return QKZ_TimeStamp(0); }
QKZ_TimeStamp QKZ_KLVRdBS::getLastPTS(int64_t) { return QKZ_TimeStamp(0); }

bool QKZ_KLVRdBS::commonInit() {
    if (!getRd()) return false;
    rewind();
    int matched = 0;
    bool found = false;
    for (;;) {
        // The window is filled before the position is read, so that a candidate at the start
        // of a packet is judged by its own file offset, not by the end of the packet before.
        if (cur >= end && !refill()) break;
        if (matched == 0 && tell() > kScanLimit) break;
        const int b = getByte();
        if (b < 0) break;
        if (b == kKeyPrefix[matched]) {
            if (++matched == 4) {
                found = true;
                break;
            }
        } else if (matched > 0) {
            // The byte that broke the match may itself start one.
            matched = 0;
            if (b == kKeyPrefix[0]) {
                if (tell() - 1 > kScanLimit) break;
                matched = 1;
            }
        }
    }
    if (found) {
        rewind();
        return true;
    }
    qkzErrors().push(QKZ_ErrorRecord(getFileName() + " does not contain KLV data.", "KLVRdBS", "commonInit", 0, ""));
    dropRd();
    return false;
}
