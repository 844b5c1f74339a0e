/*
 * Builds the help pages as lists of text lines and prints the one that the value of the help
 * option selects. topicFor() maps the value to a topic, topicLines() runs that topic's page
 * function, and printTopic() hands the lines to MyGetOpt::printHelp(). The page functions append
 * through a Lines object, which does the indenting and column alignment, and share small usage and
 * option blocks so that pages agree in wording. Text stays in the parser's '%' markup until it is
 * printed, so a literal percent sign has to be doubled.
 */
#include "app/HelpText.h"

#include "app/streaming/FormatOptions.h"
#include "app/streaming/WmvProfileTable.h"

#include <cctype>
#include <string>

namespace qkz_help {

// Ends with a null pointer, the form printHelp() walks; the empty string before the text is a
// blank line, not an end.
const char* const kBanner[] = {
    "",
    "Vantro 3.5 - frame-accurate MPEG-1/MPEG-2 editing with minimal re-encoding",
    nullptr,
};

const char* const kNotices[] = {
    "",
    "JPEG: this software is based in part on the work of the Independent JPEG Group.",
    "",
    "FFmpeg: the streaming outputs use the FFmpeg libraries (libavformat, libavcodec,",
    "libswscale, libswresample, libavutil), licensed under the GNU Lesser General Public",
    "License version 2.1 or later; see https://ffmpeg.org for their sources.",
    nullptr,
};

const char* const kInvalidSyntax[] = {"", "Invalid syntax.", nullptr};
// Holds markup, so it must go through printHelp(): with the program name "vantro" in windows style
// it reads "Type vantro /help for help."
const char* const kHelpHint[] = {"", "Type %N %/help for help.", nullptr};

namespace {

const char kIndent[] = "   ";
// Both columns are counted after kIndent, which is put in front later, so descriptions start 3 +
// 44 = 47 characters into the printed line.
constexpr size_t kOptionIndent = 6;    // option lines
constexpr size_t kDescriptionColumn = 44;

// Printed width of a line with markup ("%N" counted as the program's usual name).
size_t printedWidth(const std::string& text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            // A markup pair prints as one character in either option style, which keeps the
            // columns aligned in both. "%/in%:tcode|fnum|sec|mps" is 24 characters long here but
            // counts 22. A '%' that ends the text falls to the other branch and counts one, as
            // printHelp() prints it.
            width += text[i + 1] == 'N' ? 6 : 1;
            ++i;
        } else {
            ++width;
        }
    }
    return width;
}

// Appends formatted lines to a vector that it refers to but does not own, so the vector must
// outlive it. Each method returns the object itself, which allows chains such as
// l.blank().text(...). Lines are only added at the end, so the order of calls is the order on the
// page.
class Lines {
public:
    explicit Lines(std::vector<std::string>& out) : out(out) {}
    Lines& text(const std::string& line) {
        // An empty line gets no indent, so no trailing spaces are printed.
        out.push_back(line.empty() ? std::string() : kIndent + line);
        return *this;
    }
    Lines& blank() {
        out.emplace_back();
        return *this;
    }
    Lines& heading(const std::string& title, char rule = '=') {
        // The bar is as long as the raw title, so a title should hold no markup; "%N" would count
        // 2 here but print as the program name.
        std::string bar(title.size(), rule);
        // '=' marks a main heading with a bar above and below; another rule character, such as the
        // '-' used within the examples, gives a bar below only.
        if (rule == '=') out.push_back(kIndent + bar);
        out.push_back(kIndent + title);
        out.push_back(kIndent + bar);
        return *this;
    }
    // An option line: the option, then its description at the common column.
    Lines& option(const std::string& name, const std::string& description = std::string()) {
        std::string line = std::string(kOptionIndent, ' ') + name;
        if (!description.empty()) {
            size_t width = kOptionIndent + printedWidth(name);
            // Pads to the description column, or puts a single space when the name reaches too
            // far. "%/in%:tcode|fnum|sec|mps" ends at 6 + 22 = 28 and gets 16 spaces. The
            // RealMedia form of "%/format" in edit() is 50 wide, ends at 56, and its description
            // follows after one space, out of the column.
            line += std::string(width + 1 < kDescriptionColumn ? kDescriptionColumn - width : 1, ' ');
            line += description;
        }
        out.push_back(kIndent + line);
        return *this;
    }
    // A description continued on the next line, in the description column.
    Lines& more(const std::string& description) {
        // Uses the same column as option(), so it lines up only when that option's name was short
        // enough to be padded.
        out.push_back(kIndent + std::string(kDescriptionColumn, ' ') + description);
        return *this;
    }

private:
    std::vector<std::string>& out;
};

// This and the other usage blocks below appear both in summary() and on their own topic's page, so
// a change to one shows in both places. They add no blank lines around themselves; the pages do
// that.
void helpUsage(Lines& l) {
    l.text("Usage: %N %/help%:[edit|dump|scd|range|clockoff|real|wmf|xml|examples]");
    l.text("Purpose: Print more detailed help on specific topics or options.");
}

void editEdlUsage(Lines& l) {
    l.text("Usage: %N [Edit Options] edl_name out_mpeg_name");
    l.text("Purpose: Edit MPEG streams with an EDL.");
}

void editSingleUsage(Lines& l) {
    l.text("Usage: %N [Edit Options] [Range Options] in_mpeg_name out_mpeg_name");
    l.text("Purpose: Edit/Repacketize a single MPEG stream.");
}

void streamEdlUsage(Lines& l) {
    l.text("Usage: %N [Streaming options] edl_name out_stream_name");
    l.text("Purpose: Edit one or more MPEG streams with an EDL,");
    l.text("         generate streaming output.");
}

void streamSingleUsage(Lines& l) {
    l.text("Usage: %N [Streaming options] [Range options] in_mpeg_name out_stream_name");
    l.text("Purpose: Edit a single MPEG stream, generate streaming output.");
}

void dumpEdlUsage(Lines& l) {
    l.text("Usage: %N [Size Options] edl_name out_img_pattern");
    l.text("Purpose: Dump all IN frames in an EDL as individual JPEG, TIFF, or BMP.");
}

void dumpFramesUsage(Lines& l) {
    l.text("Usage: %N [Frames Options] [Size Options] in_mpeg_name out_img_pattern");
    l.text("Purpose: Dump frame(s) from a single MPEG.");
}

void scdUsage(Lines& l) {
    l.text("Usage: %N [SCD Options] [Range Options] in_mpeg_name out_index_name");
    l.text("Purpose: Detect scene changes in an MPEG.");
}

// Kept apart from whereList(), which explains the value words, because dump() puts its frame
// increment option between the two.
void rangeOptions(Lines& l) {
    l.text("Range Options:");
    l.option("%/in%:tcode|fnum|sec|mps", "IN point (default=start)");
    l.option("%/out%:tcode|fnum|sec|mps", "OUT point (default=end)");
}

// Explains the placeholder words of rangeOptions() and of the frame option in dump(); a page that
// shows either should call this after it.
void whereList(Lines& l) {
    l.text("where");
    l.option("tcode", "SMPTE timecode in hh:mm:ss:ff");
    l.option("fnum", "frame number");
    l.option("sec", "seconds with 's' suffix (e.g. 5.2s)");
    l.option("mps", "seconds with 'mps' suffix (e.g. 5.2mps)");
}

// Used by the pages that list the range options without explaining them at length; the range page
// itself leaves it out.
void rangePointer(Lines& l) {
    // Adjacent string literals are joined, so this prints the single word "specification".
    l.text("For more information on spec" "ification of the range options,");
    l.text("type '%N %/help%:range'.");
}

void sizeOptions(Lines& l) {
    l.text("Size Options:");
    l.option("%/width%:npix", "picture width       (default=from video)");
    l.option("%/height%:npix", "picture heigt       (default=from video)");
    l.option("%/zoom%:z", "zoom factor         (default=1.0)");
    l.option("%/ignoreaspratio%:[t|f]", "ignore aspect ratio (default=false)");
    l.text("Note that only one of width, height and zoom can be specified.");
}

// Gives only usage and purpose for each task. The examples that follow it on screen are added by
// printTopic(), not here.
void summary(Lines& l) {
    l.heading("USAGE SUMMARY");
    l.blank().text("********** HELP **********");
    helpUsage(l);
    l.blank().text("********** EDIT ********** (type '%N %/help%:edit' for details)");
    editEdlUsage(l);
    l.blank();
    editSingleUsage(l);
    l.blank();
    streamEdlUsage(l);
    l.blank();
    streamSingleUsage(l);
    l.blank().text("********** DUMP ********** (type '%N %/help%:dump' for details)");
    dumpEdlUsage(l);
    l.blank();
    dumpFramesUsage(l);
    l.blank().text("********** SCD ********** (type '%N %/help%:scd' for details)");
    scdUsage(l);
}

void syntax(Lines& l) {
    l.heading("HELP SYNTAX");
    helpUsage(l);
}

// Covers both MPEG and streaming output on one page. The streaming half refers back to the range
// options with "See above", so it has to stay after the MPEG half.
void edit(Lines& l) {
    l.heading("EDIT SYNTAX (OUTPUT TO MPEG)");
    editEdlUsage(l);
    l.text("edl_name must end with .edl or .txt.");
    l.blank().text("Edit Options:");
    l.option("%/format%:T|P|S|V|O|A|T204", "Transport|Program|Systems|VCD|Only-Video|Audio-Only");
    // Each more() continues the description of the option() call just before it, so no other line
    // may come between them.
    l.more("Transport204 (default=P, or S for MPEG-1 video with sound,");
    l.more("O for video alone, A for sound alone; never T)");
    l.option("%/mode%:frameaccurate|fast", "frame accurate (default), or GOP accurate:");
    l.more("fast starts at the first I picture from IN on");
    l.option("%/goptime%:auto|tcode", "first GOP timecode in output");
    l.more("(default=00:00:00:00 or recIn of");
    l.more("the EDL file is one is used)");
    l.option("%/repeatseqhdr%:[t|f]", "repeat the sequence header for every GOP");
    l.option("%/verbose", "verbose on");
    l.option("%/log%:file", "file to receive edit log");
    l.option("%/audiodelay%:sec", "delay of the sound (default=0; may be < 0)");
    l.option("%/muxrate%:bps", "mux rate        (default=min)");
    l.option("%/vbvbufsize%:nbytes", "VBV buf size (default=vbitrate/32)");
    l.option("%/sector%:nbytes", "sector size     (default=2324)");
    l.option("%/videoid%:id", "video stream ID (default=0xE0)");
    l.option("%/audioid%:id", "audio stream ID (default=0xC0)");
    l.option("%/prgnum%:id", "program number  (default=0x01)");
    l.option("%/pmtpid%:id", "program map PID (default=0x10)");
    l.option("%/pcrpid%:id", "PCR PID         (default=0x11)");
    l.option("%/videopid%:id", "video PID       (default=0x11)");
    l.option("%/audiopid%:id", "audio PID       (default=0x12)");
    l.option("%/xml%:filename", "output XML description (only for transport streams)");
    l.option("%/xmlindent", "indent the XML");
    l.blank().text("Extra options when the EDL contains only stills:");
    l.option("%/vbitrate%:bps", "video bitrate   (default=1152000)");
    l.option("%/vidfmt%:n", "MPEG-1 or 2     (default=1)");
    l.option("%/aspratio%:a", "1, 1.33, 1.77   (default=1)");
    l.blank();
    editSingleUsage(l);
    l.text("in_mpeg_name must not end with .edl or .txt.");
    l.blank();
    rangeOptions(l);
    whereList(l);
    l.blank();
    rangePointer(l);
    l.blank().heading("EDIT SYNTAX (OUTPUT TO STREAMING)");
    streamEdlUsage(l);
    l.text("out_stream_name must have a .rm or a .wmv file name extension");
    l.blank();
    streamSingleUsage(l);
    l.text("in_mpeg_name must NOT end with .edl or .txt.");
    l.text("out_name must have a .rm or a .wmv file name extension");
    l.text("See above for details of both range and streaming options.");
    l.blank().text("Streaming options:");
    l.option("%/author%:<quoted_string>", "author of clip");
    l.option("%/clockoff%:audio|video", "refer to %/help%:clockoff (default=audio)");
    l.option("%/copyright%:<quoted_string>", "copyright information for clip");
    l.option("%/title%:<quoted_string>", "title of clip");
    l.option("%/format%:R<audience>[,<audio_type>,<video_quality>]", "RealMedia Format streaming output");
    l.option("%/format%:W0[,[<dir_prefix>]<basename>.prx]", "Windows Media Format streaming output,");
    l.more("custom profile");
    l.option("%/format%:W<p>", "Windows Media Format streaming output,");
    l.more("pre-defined profile");
    l.blank();
    // The words after the help option here must be ones that topicFor() recognises, or the reader
    // lands on the syntax page.
    l.text("For the RealMedia format option, type '%N %/help%:real'.");
    l.text("For the Windows Media format option, type '%N %/help%:wmf'.");
    l.text("For the clockoff option, type '%N %/help%:clockoff'.");
    l.text("The EDL file (edl_name) is described in docs/edl.md of the Vantro sources.");
}

void dumpPatternNotes(Lines& l) {
    l.text("out_img_pattern is in printf format and must end with");
    // The doubled sign prints as "out%02d.jpg". With a single '%', printHelp() would drop the sign
    // and show "out02d.jpg".
    l.text(".jpg, .jpeg, .tif, .tiff, or .bmp (e.g. out%%02d.jpg).");
    l.text("The %%d part will be replaced by count starting from 0.");
    l.text("The filename extension (.jpg|.jpeg|.tif|.tiff|.bmp) determines");
    l.text("the output image format.");
}

void dump(Lines& l) {
    l.heading("FRAME DUMP SYNTAX");
    dumpEdlUsage(l);
    l.blank();
    sizeOptions(l);
    l.blank();
    dumpPatternNotes(l);
    l.blank();
    dumpFramesUsage(l);
    l.blank().text("Frames Options:");
    l.option("%/frame%:tcode|fnum|sec|mps which frame to dump");
    l.text("This can be specified multiple times.");
    l.text("If a single frame is to be dumped, out_img_pattern does not need");
    l.text("to contain a %%d part.");
    l.blank().text("Usage: %N [Range Options] [Size Options] in_mpeg_name out_img_pattern");
    l.text("Purpose: Dump every n-th frame of a range of a single MPEG.");
    l.blank();
    // The range options return here for the second form of the command, with the increment as one
    // more entry in the same list, before the value words are explained.
    rangeOptions(l);
    l.option("%/fincr%:n", "frame increment");
    whereList(l);
}

void scd(Lines& l) {
    l.heading("SCENE CHANGE DETECTION SYNTAX");
    scdUsage(l);
    l.text("out_index_name must end with .cut");
    l.blank().text("SCD Options:");
    l.option("%/mindist%:frame", "minimum distance (default=0)");
    l.option("%/maxdist%:frame", "maximum distance (default=none)");
    l.option("%/removeblack%:level", "black level (default=none)");
    // Explains the placeholders of the SCD options only; those of the range options get their own
    // "where" list further down the page.
    l.text("where");
    l.option("frame", "number of frames");
    l.option("level", "black level between 0.0 and 1.0");
    l.blank();
    l.text("Scene changes closer together than mindist frames are culled.");
    l.text("Where scene changes are further apart than maxdist frames, extra frames are inserted.");
    l.text("Frames darker than the black level and of low contrast are removed.");
    l.blank();
    rangeOptions(l);
    whereList(l);
    l.blank();
    rangePointer(l);
}

void examples(Lines& l) {
    // Starts with a blank line because printTopic() appends this page straight after the summary,
    // with nothing between them.
    l.blank().heading("EXAMPLES");
    l.text("The task is chosen by the extension of the output file name:");
    l.text(".mpg (and any other MPEG name) edits, .jpg dumps frames, .cut detects scene changes.");
    l.blank().heading("EDIT", '-');
    l.text("%N %/in%:00:00:12:00 %/out%:00:20:12:00 in.mpg out.mpg # simple edit");
    // The same range as the line above, in seconds: 00:20:12:00 is 20 * 60 + 12 = 1212 s. The
    // spaces before '#' are set by hand, since text() aligns nothing.
    l.text("%N %/in%:12s %/out%:1212s in.mpg out.mpg               # same edit (sec)");
    l.text("%N myedit.edl out.mpg                              # edit using EDL");
    l.text("%N %/format%:T in.mps out.mts                        # repacketize");
    l.text("%N %/format%:R7 in.mpg out.rm                   # RealMedia Format");
    l.text("%N %/format%:W11 in.mpg out.wmv                 # Windows Media Format");
    l.blank().heading("DUMP", '-');
    // The pattern is shown in quotes as it would be typed, and its percent sign is doubled for
    // printHelp().
    l.text("%N %/frame%:10 %/frame%:20 %/zoom%:0.5 in.mpg \"out%%02d.jpg\" # dump 2 frames");
    l.text("%N %/in%:10s %/out%:20s %/fincr%:2 in.mpg \"out%%02d.jpg\" # dump every 2nd frame from 10s to 20s");
    l.blank().heading("SCD", '-');
    l.text("%N %/in%:00:00:12:00 %/out%:00:20:12:00 in.mpg out.cut # cut detect");
    l.text("%N %/removeblack%:0.2 in.mpg out.cut                 # cut detect, cull");
}

// Repeats the option and value lists of the other pages, then adds what they leave out: where each
// kind of value starts counting.
void range(Lines& l) {
    l.heading("RANGE OPTIONS - FURTHER INFORMATION");
    rangeOptions(l);
    whereList(l);
    l.blank();
    l.text("The SMPTE timecode is relative to the timecode recorded in the first GOP");
    l.text("of the source video, whose first frame is not necessarily 00:00:00:00;");
    l.text("drop frame timecode is used when the source uses it.");
    l.blank().text("Frame number is an integer number starting from 0.");
    l.blank().text("Second is the elapsed time from 0.0s.");
    l.blank().text("An mps value is the time that a media player reports as its current position.");
    l.blank().text("If the video does not start properly, any frames before the first GOP header are skipped.");
}

void clockOff(Lines& l) {
    l.heading("STREAMING OPTION TO PLAY CONTINUOUS AUDIO OR TO HONOR TIMESTAMPING");
    l.text("%/clockoff%:audio|video          (default=audio)");
    l.blank();
    l.text("Some MPEGs contain gaps in their audio.");
    l.blank();
    l.text("With 'clockoff:audio' (the default), video frames may be dropped so that the");
    l.text("audio plays continuously; when the gaps are many or large, audio and video");
    l.text("drift out of sync over time.");
    l.blank();
    l.text("With 'clockoff:video', no video frame is dropped and the gaps are filled with");
    l.text("silence, which may sound 'noisy' when the gaps are many and small.");
    l.blank();
    l.text("Without audio gaps both settings give the same result.");
}

void real(Lines& l) {
    l.heading("USAGE NOTES FOR GENERATING RealMedia Format OUTPUT");
    l.text("/format%:R<audience>[,<audio_type>,<video_quality>]");
    l.blank();
    l.text("The default is the setting R7,music,normal, pitched at a 384K DSL/Cable modem");
    l.text("target audience.");
    l.blank();
    l.text("The following description of RealMedia output is as RealNetworks defines it");
    l.text("for Vantro.");
    l.blank().text("<audience>:");
    // Reads the audience table itself, so a row added there appears here with no change to this
    // page. Each line shows the word to type, then the name and picture size, as in "name
    // (320x240)". The table's texts pass through printHelp() too, so a '%' in them would be read
    // as markup.
    for (int i = 0; i < RealFormat::kAudienceCount; ++i) {
        const QKZ_RealAudience& row = RealFormat::kAudiences[i];
        l.option(row.word, std::string(row.sdkName) + " (" + std::to_string(row.width) + "x" +
                               std::to_string(row.height) + ")");
    }
    l.blank().text("<audio_type>:");
    l.option("music", "instrumental music and music with vocals");
    l.option("voice", "only voice with limited background noise or music");
    l.blank().text("<video_quality>:");
    l.option("normal", "the default, for mixed content, balancing motion and clarity");
    l.option("sharp", "high action, clarity");
    l.option("slides", "best clarity for series of still photos");
    l.option("smooth", "limited action such as news or interviews, smooth motion");
    l.blank();
    l.text("An <audience> alone takes the default audio content type and video quality.");
    l.text("If <video_quality> is specified then <audio_type> must be as well.");
}

void wmf(Lines& l) {
    l.heading("USAGE NOTES FOR GENERATING Windows Media Format OUTPUT");
    l.text("Windows Media output is described by a profile, chosen in one of two ways:");
    l.option("%/format%:W<p>", "pre-defined profile, p from 1 to 20");
    l.option("%/format%:W0[,[<dir_prefix>]<basename>.prx]", "custom profile");
    l.blank();
    l.text("The default is W11 (broadband NTSC, 384 Kbps).");
    l.blank().text("A. System profiles W1 to W16:");
    // The bounds 1 to 16 here and 17 to 20 below are also written out in the headings and in the
    // range given for <p>, so they must change together.
    for (int id = 1; id <= 16; ++id) {
        l.option(std::string("W").append(std::to_string(id)), std::string(WMFormat::profileName(id)) + " - " + WMFormat::profileTarget(id));
        qkz_wm::ProfileData data;
        // The detail line is added only when systemProfileData() reports success; otherwise the
        // profile keeps just its name and target.
        if (qkz_wm::systemProfileData(id, data)) l.more(qkz_wm::describeProfile(data));
    }
    l.blank().text("B. Sample profiles W17 to W20, in the prx folder of the install folder:");
    // These profiles get a single line each, with no detail line from describeProfile().
    for (int id = 17; id <= 20; ++id)
        l.option(std::string("W").append(std::to_string(id)), std::string(WMFormat::profileName(id)) + " - " + WMFormat::profileTarget(id));
    l.blank().text("C. Custom profiles:");
    l.text("A custom profile is a .prx file: the profile's description as UTF-16 text, in the");
    l.text("form of the delivered w17.prx to w20.prx files. %/format%:W0 alone uses custom.prx in");
    l.text("the prx folder of the install folder; %/format%:W0,<basename>.prx uses that file in the");
    l.text("same folder, and a path with folders names any other file (quote it when it");
    l.text("contains spaces). Start from a copy of a delivered profile and change its values.");
}

void xml(Lines& l) {
    l.heading("USAGE NOTES FOR GENERATING XML output");
    l.text("It is possible to create XML metadata for a transport stream");
    l.text("using the '%/xml' or '%/xml%:FILENAME' options. The former outputs");
    l.text("to standard output and the latter outputs to the specified file.");
    l.blank();
    l.text("The output contains no extra whitespace; for a readable copy,");
    l.text("use option '%/xmlindent' in");
    l.text("addition to one of '%/xml' or '%/xml%:FILENAME'.");
}

// Tells whether value begins with the first count characters of word, ignoring case in value only,
// so word must be in lower case and at least count long. What follows in value is not looked at:
// with count 2, "Edit", "ed" and "edge" all match "edit".
bool firstCharacters(const char* value, const char* word, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // A value shorter than count fails here, before anything past its end is read.
        if (value[i] == '\0') return false;
        // std::tolower() is defined only for EOF and unsigned char values, so a negative char has
        // to be cast first.
        if (std::tolower(static_cast<unsigned char>(value[i])) != word[i]) return false;
    }
    return true;
}

}  // namespace

// A null value (help asked for without a topic) gives the summary, while an empty or unknown one
// gives the syntax page, which lists the topics. "ex" gives the examples, "e" alone the syntax
// page, and "w" is enough for the Windows Media page.
Topic topicFor(const char* value) {
    if (value == nullptr) return kSummary;
    // Two letters are needed because "edit" and "examples" share their first, as do "range" and
    // "real". A new word must differ from the others within its first two letters, or the earlier
    // row hides it.
    static const struct {
        const char* word;
        Topic topic;
    } kTwo[] = {{"edit", kEdit}, {"dump", kDump},         {"scd", kScd}, {"examples", kExamples},
                {"range", kRange}, {"clockoff", kClockOff}, {"real", kReal}};
    for (const auto& row : kTwo)
        if (firstCharacters(value, row.word, 2)) return row.topic;
    // One letter decides here, so no word in the table above may begin with 'w' or 'x' without
    // changing what such values select.
    if (firstCharacters(value, "wmf", 1)) return kWmf;
    if (firstCharacters(value, "xml", 1)) return kXml;
    return kSyntax;
}

// Returns the page with its markup still in place, ready for printHelp(). There is no default
// case, so a Topic value without a case of its own yields an empty page.
std::vector<std::string> topicLines(Topic topic) {
    std::vector<std::string> out;
    Lines l(out);
    switch (topic) {
    case kSummary: summary(l); break;
    case kSyntax: syntax(l); break;
    case kEdit: edit(l); break;
    case kDump: dump(l); break;
    case kScd: scd(l); break;
    case kExamples: examples(l); break;
    case kRange: range(l); break;
    case kClockOff: clockOff(l); break;
    case kReal: real(l); break;
    case kWmf: wmf(l); break;
    case kXml: xml(l); break;
    }
    return out;
}

void printTopic(const MyGetOpt& parser, const std::string& programName, const char* value, std::ostream& out) {
    Topic topic = topicFor(value);
    std::vector<std::string> lines = topicLines(topic);
    // The summary is the one topic printed with a second page behind it. This has to happen before
    // the pointers below are collected, since growing the vector can move its strings.
    if (topic == kSummary) {
        std::vector<std::string> more = topicLines(kExamples);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    std::vector<const char*> array;
    // The pointers refer to text owned by lines, which therefore must stay unchanged until
    // printHelp() returns. A blank line gives a pointer to an empty string, not null, so it does
    // not end the output early.
    for (const std::string& line : lines) array.push_back(line.c_str());
    // printHelp() is given no count and stops at this null.
    array.push_back(nullptr);
    parser.printHelp(out, programName, array.data());
}

}  // namespace qkz_help
