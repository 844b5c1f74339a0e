// The help topics: selection by the /help value, markup, layout, and the option lines and
// phrases each topic must print word for word.
#include "app/GetOpt.h"
#include "app/HelpText.h"
#include "app/Options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Renders help topics in memory and checks what a user would read. Topic values go through help(),
// which has printTopic write into a string stream and returns the text. One test checks which
// heading a value selects, one checks the indent and leftover markup of the raw text, and the last
// compares phrases through expectAll, which evens out column spacing first. The tests share no
// state, since help() builds a fresh parser and stream on each call.
std::string help(const char* value) {
    const char* argv[] = {"vantro"};
    // The count of 1 has to agree with argv, which holds the program name alone and has no closing
    // null pointer. The parser therefore sees no options.
    MyGetOpt parser(1, argv, qkz_cli::optionTable(), qkz_cli::kOptionCount, true);
    std::ostringstream out;
    // The topic value is handed over directly instead of being parsed from a command line, so a
    // null value can be tested like any other.
    qkz_help::printTopic(parser, "vantro", value, out);
    return out.str();
}

// The text with every run of blanks made one blank, so option lines match across columns.
std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Drops a blank only if the last character kept is a blank too. Line breaks stay, and the
        // indent after one shrinks to a single blank: "a,\n     b" becomes "a,\n b". That is why
        // phrases spanning two lines are written with "\n " in them.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

// Looks for each phrase as a case-sensitive substring, in no particular order. EXPECT rather than
// ASSERT lets one run report every missing phrase; the topic argument only labels the failure.
void expectAll(const std::string& text, const std::vector<std::string>& phrases, const char* topic) {
    // The text is squeezed once, and each phrase goes through the same function, so the number of
    // blanks between columns matters on neither side.
    std::string flat = squeezed(text);
    for (const std::string& phrase : phrases)
        EXPECT_NE(flat.find(squeezed(phrase)), std::string::npos) << topic << ": " << phrase;
}

// The values cover abbreviations, capitals and trailing characters: "ed" and "ex" pick different
// topics, while "e" alone gets the help syntax, as the unknown "zz" does. "dump100" still selects
// the dump topic.
TEST(Help, TopicSelection) {
    struct Case {
        // Null stands for no topic value, which must give the usage summary.
        const char* value;
        const char* heading;
    } cases[] = {
        {"ed", "EDIT SYNTAX (OUTPUT TO MPEG)"},
        {"e", "HELP SYNTAX"},
        {"W", "USAGE NOTES FOR GENERATING Windows Media Format OUTPUT"},
        {"re", "USAGE NOTES FOR GENERATING RealMedia Format OUTPUT"},
        {"ra", "RANGE OPTIONS - FURTHER INFORMATION"},
        {"dump100", "FRAME DUMP SYNTAX"},
        {"SC", "SCENE CHANGE DETECTION SYNTAX"},
        {"ex", "EXAMPLES"},
        {"cl", "STREAMING OPTION TO PLAY CONTINUOUS AUDIO OR TO HONOR TIMESTAMPING"},
        {"x", "USAGE NOTES FOR GENERATING XML output"},
        {"zz", "HELP SYNTAX"},
        {nullptr, "USAGE SUMMARY"},
    };
    for (const Case& c : cases) {
        std::string text = help(c.value);
        std::string heading = c.heading;
        // The rule must be exactly as long as the heading: EXAMPLES needs eight equals signs. The
        // line break searched for right after them makes a longer rule fail. The search uses the
        // raw text, because squeezing would hide the indent.
        std::string rule(heading.size(), '=');
        // Over- and underlined, three blanks in.
        EXPECT_NE(text.find("   " + rule + "\n   " + heading + "\n   " + rule + "\n"), std::string::npos)
            << (c.value ? c.value : "(none)");
    }
    // The summary includes the examples section as well. Its usage line spells the topic name
    // "examples" in small letters, so that line cannot satisfy this check.
    EXPECT_NE(help(nullptr).find("EXAMPLES"), std::string::npos);
    // An ambiguous "e" must not also print the edit topic.
    EXPECT_EQ(help("e").find("EDIT SYNTAX"), std::string::npos);
}

TEST(Help, EveryLineIsIndentedAndMarkupExpanded) {
    for (const char* value : {"ed", "du", "sc", "ex", "ra", "cl", "re", "w", "x", "zz"}) {
        std::string text = help(value);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // Only truly empty lines are exempt; a line made of blanks still needs at least three
            // of them.
            if (line.empty()) continue;
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test. Deeper indents pass too.
            EXPECT_EQ(line.rfind("   ", 0), 0u) << value << ": " << line;
        }
        // These three markers belong to the topics' markup and must not reach the reader, in the
        // fallback text for "zz" either.
        EXPECT_EQ(text.find("%/"), std::string::npos) << value;
        EXPECT_EQ(text.find("%:"), std::string::npos) << value;
        EXPECT_EQ(text.find("%N"), std::string::npos) << value;
    }
    // Percent signs that are not markup have to survive: %02d and %d are part of what the user is
    // told to type, so expansion must leave them alone.
    std::string dump = help("dump");
    EXPECT_NE(dump.find("(e.g. out%02d.jpg)."), std::string::npos);
    EXPECT_NE(dump.find("The %d part will be replaced by count starting from 0."), std::string::npos);
}

// Wording, defaults and line breaks are all fixed here, so a change to a help text has to be
// matched in these lists. Neighbouring literals without a comma between them form one phrase.
TEST(Help, OptionLinesAndPhrasesWordForWord) {
    expectAll(help(nullptr),
              {"Usage: vantro /help:[edit|dump|scd|range|clockoff|real|wmf|xml|examples]",
               "Purpose: Print more detailed help on specific topics or options.",
               "(type 'vantro /help:edit' for details)", "(type 'vantro /help:dump' for details)",
               "(type 'vantro /help:scd' for details)", "Usage: vantro [Edit Options] edl_name out_mpeg_name",
               "Purpose: Edit MPEG streams with an EDL.",
               "Usage: vantro [Edit Options] [Range Options] in_mpeg_name out_mpeg_name",
               "Purpose: Edit/Repacketize a single MPEG stream.",
               "Usage: vantro [Streaming options] edl_name out_stream_name",
               "Purpose: Edit one or more MPEG streams with an EDL,\n generate streaming output.",
               "Usage: vantro [Streaming options] [Range options] in_mpeg_name out_stream_name",
               "Purpose: Edit a single MPEG stream, generate streaming output.",
               "Usage: vantro [Size Options] edl_name out_img_pattern",
               "Purpose: Dump all IN frames in an EDL as individual JPEG, TIFF, or BMP.",
               "Usage: vantro [Frames Options] [Size Options] in_mpeg_name out_img_pattern",
               "Purpose: Dump frame(s) from a single MPEG.",
               "Usage: vantro [SCD Options] [Range Options] in_mpeg_name out_index_name",
               "Purpose: Detect scene changes in an MPEG."},
              "summary");
    // One topic covers both MPEG and streaming output. "must not end" and "must NOT end" are
    // separate phrases because the search respects case.
    expectAll(help("edit"),
              {"edl_name must end with .edl or .txt.", "Edit Options:",
               "/format:T|P|S|V|O|A|T204 Transport|Program|Systems|VCD|Only-Video|Audio-Only\n Transport204 "
               "(default=P, or S for MPEG-1 video with sound,\n O for video alone, A for sound alone; never T)",
               "/mode:frameaccurate|fast frame accurate (default), or GOP accurate:\n fast starts at the first I "
               "picture from IN on",
               "/audiodelay:sec delay of the sound (default=0; may be < 0)",
               "The EDL file (edl_name) is described in docs/edl.md of the Vantro sources.",
               "/goptime:auto|tcode first GOP timecode in output\n (default=00:00:00:00 or recIn of\n the EDL file is "
               "one is used)",
               "/repeatseqhdr:[t|f] repeat the sequence header for every GOP", "/verbose verbose on",
               "/log:file file to receive edit log", "/muxrate:bps mux rate (default=min)",
               "/vbvbufsize:nbytes VBV buf size (default=vbitrate/32)", "/sector:nbytes sector size (default=2324)",
               "/videoid:id video stream ID (default=0xE0)", "/audioid:id audio stream ID (default=0xC0)",
               "/prgnum:id program number (default=0x01)", "/pmtpid:id program map PID (default=0x10)",
               "/pcrpid:id PCR PID (default=0x11)", "/videopid:id video PID (default=0x11)",
               "/audiopid:id audio PID (default=0x12)",
               "/xml:filename output XML description (only for transport streams)", "/xmlindent indent the XML",
               "Extra options when the EDL contains only stills:", "/vbitrate:bps video bitrate (default=1152000)",
               "/vidfmt:n MPEG-1 or 2 (default=1)", "/aspratio:a 1, 1.33, 1.77 (default=1)",
               "in_mpeg_name must not end with .edl or .txt.", "Range Options:",
               "/in:tcode|fnum|sec|mps IN point (default=start)", "/out:tcode|fnum|sec|mps OUT point (default=end)",
               "tcode SMPTE timecode in hh:mm:ss:ff", "fnum frame number", "sec seconds with 's' suffix (e.g. 5.2s)",
               "mps seconds with 'mps' suffix (e.g. 5.2mps)",
               "For more information on spec" "ification of the range options,", "type 'vantro /help:range'.",
               "EDIT SYNTAX (OUTPUT TO STREAMING)", "out_stream_name must have a .rm or a .wmv file name extension",
               "in_mpeg_name must NOT end with .edl or .txt.", "out_name must have a .rm or a .wmv file name extension",
               "See above for details of both range and streaming options.", "Streaming options:",
               "/author:<quoted_string> author of clip", "/clockoff:audio|video refer to /help:clockoff (default=audio)",
               "/copyright:<quoted_string> copyright information for clip", "/title:<quoted_string> title of clip",
               "/format:R<audience>[,<audio_type>,<video_quality>] RealMedia Format streaming output",
               "/format:W0[,[<dir_prefix>]<basename>.prx] Windows Media Format streaming output,\n custom profile",
               "/format:W<p> Windows Media Format streaming output,\n pre-defined profile"},
              "edit");
    expectAll(help("dump"),
              {"Size Options:", "/width:npix picture width (default=from video)",
               "/height:npix picture heigt (default=from video)", "/zoom:z zoom factor (default=1.0)",
               "/ignoreaspratio:[t|f] ignore aspect ratio (default=false)",
               "Note that only one of width, height and zoom can be specified.",
               "out_img_pattern is in printf format and must end with",
               ".jpg, .jpeg, .tif, .tiff, or .bmp (e.g. out%02d.jpg).",
               "The filename extension (.jpg|.jpeg|.tif|.tiff|.bmp) determines\n the output image format.",
               "Frames Options:", "/frame:tcode|fnum|sec|mps which frame to dump",
               "This can be specified multiple times.",
               "If a single frame is to be dumped, out_img_pattern does not need\n to contain a %d part.",
               "Usage: vantro [Range Options] [Size Options] in_mpeg_name out_img_pattern", "/fincr:n frame increment"},
              "dump");
    // "frame number of frames" is a term and its description from two columns, brought together by
    // the squeezing.
    expectAll(help("scd"),
              {"out_index_name must end with .cut", "SCD Options:", "/mindist:frame minimum distance (default=0)",
               "/maxdist:frame maximum distance (default=none)", "/removeblack:level black level (default=none)",
               "frame number of frames", "level black level between 0.0 and 1.0"},
              "scd");
    // The first two examples are meant to be the same edit: 00:00:12:00 is 12 s, and 00:20:12:00
    // is 20 * 60 + 12 = 1212 s.
    expectAll(help("ex"),
              {"vantro /in:00:00:12:00 /out:00:20:12:00 in.mpg out.mpg # simple edit",
               "vantro /in:12s /out:1212s in.mpg out.mpg # same edit (sec)",
               "vantro myedit.edl out.mpg # edit using EDL", "vantro /format:T in.mps out.mts # repacketize",
               "vantro /format:R7 in.mpg out.rm # RealMedia Format",
               "vantro /format:W11 in.mpg out.wmv # Windows Media Format",
               "vantro /frame:10 /frame:20 /zoom:0.5 in.mpg \"out%02d.jpg\" # dump 2 frames",
               "vantro /in:10s /out:20s /fincr:2 in.mpg \"out%02d.jpg\" # dump every 2nd frame from 10s to 20s",
               "vantro /in:00:00:12:00 /out:00:20:12:00 in.mpg out.cut # cut detect",
               "vantro /removeblack:0.2 in.mpg out.cut # cut detect, cull", "EDIT\n ----", "DUMP\n ----",
               "SCD\n ---"},
              "examples");
    // The sentences contain no line break, so the topic must print each of them on one line.
    expectAll(help("ra"),
              {"Frame number is an integer number starting from 0.", "Second is the elapsed time from 0.0s.",
               "If the video does not start properly, any frames before the first GOP header are skipped."},
              "range");
    // The apostrophes are part of the phrases, so the option line alone does not satisfy them.
    expectAll(help("cl"), {"/clockoff:audio|video (default=audio)", "'clockoff:audio'", "'clockoff:video'", "'noisy'"},
              "clockoff");
    expectAll(help("re"),
              {"/format:R<audience>[,<audio_type>,<video_quality>]", "R7,music,normal", "384K DSL/Cable modem",
               "28k Dial-up (160x120)", "512k DSL or Cable (320x240)", "music", "voice", "normal", "sharp", "slides",
               "smooth", "If <video_quality> is specified then <audio_type> must be as well."},
              "real");
    // The blank after "W1" keeps that row apart from W11 and W16.
    expectAll(help("w"),
              {"/format:W<p>", "/format:W0[,[<dir_prefix>]<basename>.prx]", "W11", "broadband NTSC, 384 Kbps",
               "W1 WMProfile_V70_DialUpMBR - dial-up modems or single channel ISDN (28.8 to 56 Kbps)",
               "W16 WMProfile_V70_1500FilmContentVideo - broadband film content (1500 Kbps)",
               "W20 w20.prx - version 8 codecs, DSL/cable delivery (500 Kbps)", "custom.prx"},
              "wmf");
    // The breaks after "stream", "outputs" and "in" are part of the match, so rewrapping these
    // paragraphs fails the test.
    expectAll(help("x"),
              {"It is possible to create XML metadata for a transport stream\n using the '/xml' or '/xml:FILENAME' "
               "options. The former outputs\n to standard output and the latter outputs to the specified file.",
               "use option '/xmlindent' in\n addition to one of '/xml' or '/xml:FILENAME'"},
              "xml");
}

}  // namespace
