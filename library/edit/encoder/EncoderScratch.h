// Where the encoder writes a picture before it goes to the output: a bit writer over a window
// of its own that keeps every byte it is given, growing past its window when it must, so that
// a picture can be written again before anything of it reaches the output. Made once per
// encoder; a restart reuses its storage.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/BitStream.h"

class QKZ_EncScratchWriter : public QKZ_WtBS {
public:
    explicit QKZ_EncScratchWriter(uint32_t window) : QKZ_WtBS(window) {}

    // Moves the window's bytes behind the ones kept (drain contract of QKZ_BSBufferWriter).
    int flushBuffer() override;
    // An empty stream again, its partial byte `pendingByte` with its next bit at `pendingPos`
    // (7: none pending), as a writer hands over a byte it has begun.
    void restart(uint32_t pendingByte, int32_t pendingPos);
    // Writes the complete bytes written since the restart to `out` (byte aligned).
    void copyTo(QKZ_BSBufferWriter& out) const;

private:
    std::vector<uint8_t> drained;
};
