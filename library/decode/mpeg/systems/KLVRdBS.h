// The KLV (key-length-value) metadata that a program or transport stream carries in private
// stream 1 (PES stream id 0xBD), read as one bit stream.
//
// Constructing one is also the probe for KLV data: the payload is scanned for the prefix
// 06 0E 2B 34 that every universal-label key starts with. A caller notes the error stack's
// depth before the construction; a deeper stack afterwards means no KLV data, and the
// records are the caller's to keep or cut back.
#pragma once

#include "decode/mpeg/systems/PktRdBS.h"

#include <cstdint>
#include <string>

class QKZ_KLVRdBS : public QKZ_PktRdBS {
public:
    // How far into the stream (file offset of a candidate first key byte) the scan looks.
    static constexpr int64_t kScanLimit = 2000000;

    // The 0xBD stream of the named input; format 0 lets the input be probed. On success the
    // stream stands at the start of the payload with nothing pushed. Otherwise one record is
    // pushed and the bit stream keeps no packet reader:
    //   - the reader's own records when the input or its 0xBD stream does not open;
    //   - "Cannot open `<name>' as a KLV stream because it is not a program or transport
    //     stream." (message only) for an elementary stream, read no further than the probe;
    //   - "<file name> does not contain KLV data." (class "KLVRdBS", operation "commonInit")
    //     when no key prefix starts at or before kScanLimit, or the data end first.
    QKZ_KLVRdBS(const std::string& name, QKZ_SystemsFormat format);
    ~QKZ_KLVRdBS() override;

    // KLV items carry no time base here: 0.
    QKZ_TimeStamp getFirstPTS(int64_t from) override;
    QKZ_TimeStamp getLastPTS(int64_t end) override;

protected:
    // The scan; true when a key prefix was found (the stream is rewound to its start).
    bool commonInit();
};
