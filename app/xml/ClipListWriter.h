// The "kelvane" flavour of the XML description: a "server" document with the transport stream
// ("TSMux": its id, mux rate, and the program's pictures, time codes and streams) and a
// "clip-list" with one clip named after the output file.
//
// Values come from the description's getters only. Sizes print in 64 bits, dates in UTC.
#pragma once

#include <ostream>
#include <string>

#include "app/xml/XMLWriter.h"
#include "kernel/TimeCode.h"

class QKZ_ClipListWriter : public QKZ_XMLWriter {
public:
    explicit QKZ_ClipListWriter(bool indent);

    // The declaration, then the document at depth 0: with indentation one element a line,
    // without it all on the declaration's line and one line end after it. Each line end is
    // followed by a flush.
    void write(std::ostream& out, const MpegDescription& description) override;
    // The file time in UTC as "YYYY-MM-DDThh:mm:ss,000Z"; kept as the record date text. A time
    // gmtime_r cannot convert, or none, gives lastReadingDate's zero date.
    virtual std::string recordDate(const MpegDescription& description);
    // "0000-00-00T00:00:00,000Z"; kept as the last reading date text.
    virtual std::string lastReadingDate();

    // The clip name of an output file: the part after the later of the last '/' and '\', cut at
    // its last '.' (whole when it has none).
    static std::string clipName(const std::string& fileName);

    bool getIndent() const { return indent; }

private:
    bool indent;
    std::string recordDateText;
    std::string lastReadingDateText;
    std::string startTimeCodeText;
    std::string endTimeCodeText;
};

// "hh:mm:ss:ff" of the time code's fields; the drop-frame flag is not part of the text.
std::string timeCodeText(const TimeCode& timeCode);
