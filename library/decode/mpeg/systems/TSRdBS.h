// The packet bit stream of one transport-stream PID without the PES layer: the payloads of
// that PID's packets concatenated, for PSI sections and KLV data.
#pragma once

#include <memory>

#include "decode/mpeg/systems/PktRdBS.h"
#include "decode/mpeg/systems/TSRd.h"

class QKZ_TSRdBS : public QKZ_PktRdBS {
public:
    // A QKZ_TSRd on this bit stream and filler (not owned) for the PID (-1 any but the null
    // PID), the stream id and the format (5 or 7).
    QKZ_TSRdBS(QKZ_BufferFiller* filler, int pid, int streamId, QKZ_SystemsFormat format);
    ~QKZ_TSRdBS() override;

    // Positions the filler at the window end and fills the next packet's payload.
    int fillBuffer() override;

    QKZ_TSRd* tsRd() { return tsRd_.get(); }
    int pid() const { return tsRd_ ? tsRd_->pid() : -1; }
    bool payloadUnitStart() const { return tsRd_ && tsRd_->payloadUnitStart(); }
    int currentPID() const { return tsRd_ ? tsRd_->currentPID() : -1; }
    QKZ_Offset pesStart() const { return tsRd_ ? tsRd_->pesStart() : QKZ_Offset(); }

private:
    std::unique_ptr<QKZ_TSRd> tsRd_;
};
