/*
 * Builds the whole document as a tree of elements in memory and then prints it in one go. The
 * write method reads the description through its getters, turns time codes, dates and the frame
 * rate into text with the helpers here, and hangs each value under its parent element. The date
 * and time code texts are also kept in members, which the next call overwrites, so one writer
 * should not serve two threads at once.
 */
#include "app/xml/ClipListWriter.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/xml/XMLElement.h"
#include "edit/editor/MpegDescription.h"
#include "kernel/FileUtil.h"

namespace {

constexpr const char* kZeroDate = "0000-00-00T00:00:00,000Z";

// The frame rate rounded to a whole number, with whether the rate is that number (within 0.01).
int64_t roundedRate(float rate, bool& whole) {
    whole = false;
    // Converting NaN, infinity or a value too large for int64_t is undefined, so such rates give 0
    // and not whole before the cast.
    if (!std::isfinite(rate) || std::fabs(rate) > 1.0e9f) return 0;
    const int64_t n = int64_t(rate + 0.5);
    // 25 gives 25 and whole. 29.97 gives 30 but is 0.03 away from it, so it is not whole.
    whole = std::fabs(float(n) - rate) < 0.01f;
    return n;
}

}  // namespace

std::string timeCodeText(const TimeCode& timeCode) {
    char buf[32];
    // Two digits are a minimum, so a larger field widens the text; snprintf cuts it at the
    // buffer's end rather than overrun.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", timeCode.getHours(), timeCode.getMinutes(),
                  timeCode.getSeconds(), timeCode.getPictures());
    return buf;
}

QKZ_ClipListWriter::QKZ_ClipListWriter(bool indent) : indent(indent) {}

std::string QKZ_ClipListWriter::lastReadingDate() {
    lastReadingDateText = kZeroDate;
    return lastReadingDateText;
}

std::string QKZ_ClipListWriter::recordDate(const MpegDescription& description) {
    const int64_t* time = description.getFileTime();
    struct tm tm {};
    const time_t t = time ? time_t(*time) : 0;
    // A stored time of 0 is a real time and gives 1970-01-01T00:00:00,000Z; the zero date stands
    // for a missing or unconvertible one.
    if (!time || !::gmtime_r(&t, &tm)) {
        recordDateText = kZeroDate;
        return recordDateText;
    }
    char buf[64];
    // The tm fields count years from 1900 and months from 0. The time has whole seconds, so the
    // milliseconds are a fixed 0.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ',', 0);
    recordDateText = buf;
    return recordDateText;
}

std::string QKZ_ClipListWriter::clipName(const std::string& fileName) {
    std::string folder, file, before, after;
    splitPath(fileName, folder, file);
    // For "/out/show.v2.mpg" the last dot counts, which leaves "show.v2".
    splitAtLast(file, '.', before, after);
    return before;
}

void QKZ_ClipListWriter::write(std::ostream& out, const MpegDescription& d) {
    startTimeCodeText = timeCodeText(d.getStartTimeCode());
    endTimeCodeText = timeCodeText(d.getEndTimeCode());
    const char* drop = d.isDropFrame() ? "1" : "0";

    QKZ_XMLElement server("server", indent);
    server.setAttribute("version", "0.0");

    QKZ_XMLElement& mux = server.addChild(QKZ_XMLElement("TSMux", int64_t(d.getTransportStreamId()), indent));
    // Work goes on through the reference addChild returns, because the element passed in has been
    // moved from. Such references outlast later additions to the same parent, so mux, program and
    // version can be filled step by step.
    mux.setAttribute("rs", d.getRSFlag() ? "1" : "0");
    mux.addChild(QKZ_XMLElement("rate", int64_t(d.getMuxRate()), indent)).setAttribute("unit", "b");

    QKZ_XMLElement& program = mux.addChild(QKZ_XMLElement("Program", std::string("1"), indent));
    QKZ_XMLElement& picture = program.addChild(QKZ_XMLElement("picture", int64_t(d.getNumPictures()), indent));
    picture.setAttribute("horizontal_display", int(d.getHorizontalSize()));
    picture.setAttribute("vertical_display", int(d.getVerticalSize()));
    bool whole = false;
    const int64_t rate = roundedRate(d.getFrameRate(), whole);
    picture.addChild(QKZ_XMLElement("frame_rate", rate, indent)).setAttribute("integer", whole ? "1" : "0");

    QKZ_XMLElement& start = program.addChild(QKZ_XMLElement("start_gop", indent));
    start.setAttribute("closed", d.isClosedGOP() ? "1" : "0");
    start.addChild(QKZ_XMLElement("time_code", startTimeCodeText, indent)).setAttribute("drop_frame", drop);
    QKZ_XMLElement& end = program.addChild(QKZ_XMLElement("end_gop", indent));
    end.addChild(QKZ_XMLElement("time_code", endTimeCodeText, indent)).setAttribute("drop_frame", drop);

    const int32_t count = d.getNumComponents();
    QKZ_XMLElement& version = program.addChild(QKZ_XMLElement("version", int64_t(count), indent));
    version.setAttribute("begin", "0");
    version.setAttribute("end", d.getFileSize());
    version.setAttribute("PCR_PID", int(d.getPCRPID()));
    int64_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        const Component* c = d.getComponent(i);
        // A missing component is left out of the list and the sum, while the version's own text
        // still gives the full count.
        if (!c) continue;
        QKZ_XMLElement& component = version.addChild(QKZ_XMLElement("component", int64_t(c->getStreamType()), indent));
        component.setAttribute("PID", int(c->getPID()));
        component.setAttribute("type", int(c->getRole()));
        component.addChild(QKZ_XMLElement("rate", int64_t(c->getBitRate()), indent)).setAttribute("unit", "b");
        sum += c->getBitRate();
    }
    // The total can be added only after the loop and so follows the components in the output.
    version.addChild(QKZ_XMLElement("rate", sum, indent)).setAttribute("unit", "b");

    QKZ_XMLElement& clips = server.addChild(QKZ_XMLElement("clip-list", indent));
    QKZ_XMLElement& clip = clips.addChild(QKZ_XMLElement("clip", indent));
    clip.setAttribute("name", clipName(d.getFileName()));
    clip.addChild(QKZ_XMLElement("begin-index", std::string("0"), indent));
    clip.addChild(QKZ_XMLElement("end-index", d.getFileSize(), indent));
    clip.addChild(QKZ_XMLElement("last-reading-date", lastReadingDate(), indent));
    clip.addChild(QKZ_XMLElement("reading-number", std::string("0"), indent));
    clip.addChild(QKZ_XMLElement("record-date", recordDate(d), indent));
    clip.addChild(QKZ_XMLElement("loop-number", std::string("0"), indent));
    clip.addChild(QKZ_XMLElement("loop-recording", std::string("0"), indent));
    clip.addChild(QKZ_XMLElement("status", std::string("3"), indent));

    // Nothing has gone to the stream before this point; the tree is complete by now.
    out << "<?xml version=\"1.0\" standalone=\"yes\"?>";
    if (indent) {
        out.put('\n');
        out.flush();
    }
    server.write(out, 0);
    if (!indent) {
        out.put('\n');
        out.flush();
    }
}
