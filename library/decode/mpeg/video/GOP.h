// The group-of-pictures header: the SMPTE time code of the group's first picture and the flags
// closed_gop and broken_link.
#pragma once

#include <string>

#include "decode/mpeg/Layer.h"
#include "kernel/BitStream.h"
#include "kernel/TimeCode.h"

class QKZ_Sequence;

class QKZ_GOP : public QKZ_Location, public QKZ_Layer {
public:
    QKZ_GOP();
    QKZ_GOP(int number, int subNumber, const QKZ_Offset& offset);
    QKZ_GOP(const QKZ_GOP& other);
    QKZ_GOP& operator=(const QKZ_GOP& other);
    ~QKZ_GOP() override;

    // Reads the header (the marker bit of the time code is forced) and the bytes up to the next
    // start code, which is put back; those bytes become the stuffing count.
    int read(QKZ_RdBS& bs) override;
    int deserialize(const std::string& hex) override;
    // Writes the header with its hours folded to a day, then the stuffing as zero bytes.
    int write(QKZ_WtBS& bs) override;
    void serialize(std::string& out) override;
    int writtenSize() const { return 8 + (stuffingCount > 0 ? stuffingCount : 0); }

    TimeCode timeCode;  // 00:00:00:00 with its marker bit
    bool closed_gop = false;
    bool broken_link = false;
    // Bytes between the header and the next start code, written back as zero bytes.
    int stuffingCount = 0;
    // Carried by copies; the header neither reads nor writes it.
    int spare = 0;
    // The sequence header in force for this group (not owned; null when unknown).
    const QKZ_Sequence* sequence = nullptr;
    // The time code was set by its user (rather than read or left at its default).
    bool timeCodeSet = false;
};
