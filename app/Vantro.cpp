#include "app/Vantro.h"

#include "app/Dump.h"
#include "app/FrontEnd.h"
#include "app/HelpText.h"
#include "app/Options.h"
#include "app/Report.h"
#include "app/Tasks.h"
#include "app/xml/XMLTarget.h"
#include "decode/mpeg/systems/MPEGProperties.h"
#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "edit/edl/FileInfo.h"
#include "kernel/ErrorStack.h"
#include "kernel/NamedPipe.h"
#include "kernel/TempFiles.h"
#include "kernel/Trace.h"
#include "kernel/Udp.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#ifndef VANTRO_DATA_DIR
#define VANTRO_DATA_DIR "/usr/local/share/vantro"
#endif
#ifndef VANTRO_DATA_FROM_BIN
#define VANTRO_DATA_FROM_BIN "../share/vantro"
#endif

namespace qkz_front {

std::string extensionOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string programNameOf(const char* path) {
    if (path == nullptr || *path == '\0') return "vantro";
    std::string name(path);
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name.empty() ? "vantro" : name;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace qkz_front

namespace {

using qkz_front::extensionOf;

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The install folder: VANTRO_HOME, else the program's folder when it holds prx/ (a build
// tree), else the data folder of the install layout beside the program (an installed tree,
// wherever it now is), else the data folder fixed at build time.
bool locateInstallFolder(QKZ_FrontEnd& fe) {
    const char* home = std::getenv("VANTRO_HOME");
    if (home != nullptr && *home != '\0') {
        if (!isFolder(home)) {
            std::cerr << "Cannot locate the install folder: VANTRO_HOME is set to " << home
                      << ", which is not a folder." << std::endl;
            std::cerr << "Please reinstall " << fe.programName << "." << std::endl;
            return false;
        }
        fe.installFolder = home;
        return true;
    }
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string folder = folderOf(exe);
        for (const std::string& candidate : {folder, folder + "/" VANTRO_DATA_FROM_BIN}) {
            if (isFolder(candidate + "/prx")) {
                fe.installFolder = candidate;
                return true;
            }
        }
    }
    fe.installFolder = VANTRO_DATA_DIR;
    return true;
}

// A file that may be written without destroying anything first: an existing one writable,
// else a writable folder to create it in.
bool canCreateOrWrite(const std::string& name) {
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) return !S_ISDIR(st.st_mode) && ::access(name.c_str(), W_OK) == 0;
    return ::access(folderOf(name).c_str(), W_OK | X_OK) == 0;
}

// The source must be a regular file or block device that opens for reading.
bool sourceOpens(const std::string& name) {
    if (isUDPAddress(name) || isPipeName(name)) return false;
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    ::close(fd);
    return ok;
}

void pushOnce(const std::string& message) {
    std::vector<QKZ_ErrorRecord> records = qkzErrors().threadStack();
    if (!records.empty() && records.back().message == message) return;
    QKZ_PUSH_ERROR(message, "main", "main");
}

void printStack() {
    qkz_report::printStack(std::cerr, qkzErrors(), nullptr);
}

// An entry that asks for the video of a file whose video is there but cannot be read; the
// record naming why is on the stack (the mode check's, or the facts' own when the file opened
// as nothing else).
bool videoRefused(const QKZ_EDLEntry& entry) {
    return entry.facts && hasUnreadableVideo(*entry.facts) && entry.hasVideo();
}

// Every file the list reads, with the source operand.
std::vector<std::string> filesRead(QKZ_EDL& list, const std::string& source) {
    std::vector<std::string> names{source};
    for (int i = 0; i < list.getNumEntries(); ++i) {
        QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr) continue;
        names.push_back(entry->fileName);
        if (entry->facts) names.push_back(entry->facts->resolvedName);
        if (entry->hasOverlay) names.push_back(entry->overlayFileName);
        if (auto* transition = dynamic_cast<QKZ_TransitionEntry*>(entry)) {
            names.push_back(transition->fileName2);
            if (transition->facts2) names.push_back(transition->facts2->resolvedName);
            names.push_back(transition->overlay1FileName);
            names.push_back(transition->overlay2FileName);
        }
    }
    return names;
}

bool matchesAny(const std::string& name, const std::vector<std::string>& names) {
    for (const std::string& other : names)
        if (qkz_front::sameFile(name, other)) return true;
    return false;
}

struct FileState {
    bool existed = false;
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
};

FileState stateOf(const std::string& name) {
    FileState state;
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) {
        state.existed = true;
        state.regular = S_ISREG(st.st_mode);
        state.device = st.st_dev;
        state.inode = st.st_ino;
    }
    return state;
}

// Removes a failed run's destination only when this run made it.
void removeIfCreated(const std::string& name, const FileState& before) {
    FileState after = stateOf(name);
    if (!after.existed || !after.regular) return;
    if (before.existed && before.device == after.device && before.inode == after.inode) return;
    ::unlink(name.c_str());
}

// An existing regular file whose text reads as an edit list: a header line whose type is EDL,
// or (a list without header) a first line of a name and two frame numbers. Only the head of
// the file is looked at; a file with a NUL byte in it is no list.
bool readsAsEditList(const std::string& name) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(name, std::ios::binary);
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (head.find('\0') != std::string::npos) return false;
    if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) head.erase(0, 3);
    std::istringstream lines(head);
    std::string line;
    bool header = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '#') {
            header = true;
            std::string key;
            std::string value;
            if (splitKeyValue(line, key, value) && lowerCase(key).find("type") != std::string::npos)
                return lowerCase(value).find("edl") != std::string::npos;
            continue;
        }
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        // No list without a header starts with a header line.
        if (header) return false;
        // A version-1 line: a name (quoted or one word), then two whole numbers.
        std::string file;
        std::istringstream words(line);
        if (line[start] == '"') {
            const size_t close = line.find('"', start + 1);
            if (close == std::string::npos) return false;
            file = line.substr(start + 1, close - start - 1);
            words.str(line.substr(close + 1));
        } else {
            words >> file;
        }
        long first = 0;
        long last = 0;
        return !file.empty() && static_cast<bool>(words >> first >> last);
    }
    return false;
}

// A destination that would write over an edit list (its operands swapped, most likely): one
// named .edl or .txt, or an existing file that reads as a list. Refused before anything is
// written. kGoOn, or the exit code.
int refuseListDestination(const QKZ_FrontEnd& fe) {
    const std::string extension = lowerCase(extensionOf(fe.destinationName));
    if (extension != "edl" && extension != "txt" && !readsAsEditList(qkz::outputTarget(fe.destinationName)))
        return qkz_cli::kGoOn;
    std::cerr << "Syntax error: destination " << fe.destinationName
              << " names an edit list, which is read, never written (give the list first, then the output)"
              << std::endl;
    return 1;
}

// The log and the output are one file (by name, by inode, or by the path links resolve to);
// a character device such as /dev/null takes both.
bool logIsOutput(const CommandLineSettings& s, const std::string& destination) {
    if (!s.logGiven || s.logFile.empty()) return false;
    struct stat st;
    if (::stat(s.logFile.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return false;
    return qkz_xml::sameFile(s.logFile, destination);
}

void printLines(std::ostream& out, const char* first, const char* second) {
    out << first << second << std::endl;
}

int chooseTask(QKZ_FrontEnd& fe) {
    CommandLineSettings& s = fe.settings;
    const std::string& destination = fe.destinationName;
    std::string extension = lowerCase(extensionOf(destination));
    if (extension.empty()) {
        std::cerr << "Syntax error: destination name " << destination
                  << " must have an extension (e.g. .jpg, .mpg, .rm, .wmv, .cut)" << std::endl;
        return 1;
    }
    if (extension == "jpg" || extension == "jpeg") {
        fe.task = QKZ_TASK_DUMP;
        fe.imageKind = QKZ_IMAGE_JPEG;
    } else if (extension == "tif" || extension == "tiff") {
        fe.task = QKZ_TASK_DUMP;
        fe.imageKind = QKZ_IMAGE_TIFF;
    } else if (extension == "bmp") {
        fe.task = QKZ_TASK_DUMP;
        fe.imageKind = QKZ_IMAGE_BMP;
    }
    if (fe.task == QKZ_TASK_DUMP) {
        if (!qkz_dump::isImagePattern(destination)) {
            std::cerr << qkz_dump::patternMessage(destination) << std::endl;
            return 1;
        }
    } else if (extension == "cut") {
        fe.task = QKZ_TASK_SCD;
    } else if (extension == "rm" || extension == "wmv") {
        if (!canCreateOrWrite(destination)) {
            std::cerr << "Cannot open destination file " << destination << ".  Please check pathname." << std::endl;
            return 1;
        }
        bool real = extension == "rm";
        bool chosen = real ? s.realMedia : s.windowsMedia;
        bool other = real ? s.windowsMedia : s.realMedia;
        if (chosen) {
            fe.task = QKZ_TASK_STREAM;
        } else if (s.illegalFormat) {
            std::cerr << "Syntax error:  illegal output format " << s.formatText << std::endl;
            return 1;
        } else if (other || s.outputFormat != QKZ_SF_NONE) {
            std::cerr << "Incompatible format option chosen for output type." << std::endl;
            return 1;
        } else {
            if (s.verbose) {
                if (real) {
                    printLines(std::cout, "No RealMedia Format characteristics have been ",
                               "chosen via the format option; ");
                    printLines(std::cout, "384K DSL/cable modem target audience will be ",
                               "used, with default audio content ");
                    std::cout << "type and video quality." << std::endl;
                } else {
                    printLines(std::cout, "No Windows Media system profile has been chosen ", "via the format option; ");
                    std::cout << "WMProfile_V70_384Video will be used." << std::endl;
                }
            }
            if (real) {
                s.realMedia = true;
                s.realAudience = 6;
                s.realAudioType = 0;
                s.realVideoQuality = 0;
            } else {
                s.windowsMedia = true;
                s.wmProfile = 11;
            }
            fe.task = QKZ_TASK_STREAM;
        }
    } else {
        fe.task = QKZ_TASK_EDIT;
        if (s.windowsMedia) {
            printLines(std::cerr, "Format option specified is for Windows Media Format ", "streaming output ");
            printLines(std::cerr, "but the destination file extension is NOT .wmv.  ", "Please choose ");
            printLines(std::cerr, "an appropriate format option for the desired ", "output type.");
            return 1;
        }
        if (s.realMedia) {
            printLines(std::cerr, "Option specified is for RealMedia Format ", "streaming output ");
            printLines(std::cerr, "but the destination file extension is NOT .rm.  ", "Please choose ");
            printLines(std::cerr, "an appropriate format option for desired ", "output type.");
            return 1;
        }
    }
    return qkz_cli::kGoOn;
}

// A list names its files by aliases where the file gave none; the tasks open each file by the
// name its facts were made for.
void useFileNames(QKZ_EDL& list) {
    for (int i = 0; i < list.getNumEntries(); ++i) {
        QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry == nullptr) continue;
        if (entry->facts && !entry->facts->givenName.empty()) entry->fileName = entry->facts->givenName;
        if (auto* transition = dynamic_cast<QKZ_TransitionEntry*>(entry))
            if (transition->facts2 && !transition->facts2->givenName.empty())
                transition->fileName2 = transition->facts2->givenName;
    }
}

// An IN, OUT or /frame text that does not read, or names a frame the file's rate does not have:
// the record names the text, and nothing is read further.
int refuseTimeTexts() {
    // A /frame text is both IN and OUT of its entry: its record once.
    std::vector<QKZ_ErrorRecord> records = qkzErrors().threadStack();
    qkzErrors().truncate(0);
    for (size_t i = 0; i < records.size(); ++i)
        if (i == 0 || records[i].message != records[i - 1].message) qkzErrors().push(records[i]);
    qkz_report::printStack(std::cerr, qkzErrors(), "[*** ERRORS ***]");
    return 1;
}

// An IN at or past the end of its file, with an OUT past it too, leaves nothing to cut: said
// as the range check says it of an IN past the end when OUT is the file's end. False after
// printing the refusal.
bool inBeforeTheEnd(const QKZ_CutEntry& entry) {
    if (entry.srcOutText.empty() || !entry.hasVideo() || !entry.facts || !entry.facts->isMpeg()) return true;
    const auto& mpeg = static_cast<const QKZ_MpegFileInfo&>(*entry.facts);
    const float rate = mpeg.videoInfo.frameRate;
    if (!mpeg.hasVideo || !(rate > 0.0f)) return true;
    // An elementary stream's length is counted to its first sequence end: two streams joined
    // end to end hold pictures past it, which the editor reaches, so only the editor judges.
    if (mpeg.systemsFormat == QKZ_SF_VIDEO_ES) return true;
    const int64_t end = QKZ_EDLEntry::defaultOutTime(mpeg).toFrames(rate);
    if (entry.srcIn.toFrames(rate) < end) return true;
    std::cerr << "EDL is not consistent." << std::endl
              << "IN time " << entry.srcIn.toString() << " lies past the end of " << mpeg.givenName << ", which holds "
              << end - mpeg.startFrame << " frames." << std::endl;
    return false;
}

int fillList(QKZ_FrontEnd& fe, QKZ_EDL& list) {
    CommandLineSettings& s = fe.settings;
    const std::string& source = fe.sourceName;
    std::string extension = lowerCase(extensionOf(source));
    if (extension == "edl" || extension == "txt") {
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            std::cerr << "Cannot open EDL file " << source << std::endl;
            return 2;
        }
        if (!list.load(in)) {
            printStack();
            return 2;
        }
        s.inGiven = true;
        s.outGiven = true;
        useFileNames(list);
        return qkz_cli::kGoOn;
    }
    if (!s.frames.empty()) {
        // The file is read once; later entries share its facts.
        std::shared_ptr<const QKZ_FileInfo> known;
        for (const std::string& frame : s.frames) {
            QKZ_ErrorMark times;
            QKZ_CutEntry entry(source, frame, frame, known.get(), nullptr);
            if (videoRefused(entry)) {
                printStack();
                return 2;
            }
            if (!entry.facts || entry.facts->notOpen) {
                pushOnce("Cannot open file " + source);
                printStack();
                return 3;
            }
            if (times.failed()) return refuseTimeTexts();
            // Named as a list file names it, so every task opens the file by its own name.
            entry.fileName = source;
            list.add(entry);
            if (!known) known = entry.facts;
        }
        return qkz_cli::kGoOn;
    }
    std::string message;
    if (!list.checkJoinable(source, message)) {
        QKZ_PUSH_ERROR(message, "main", "main");
        printStack();
        return 2;
    }
    QKZ_ErrorMark times;
    QKZ_CutEntry entry(source, s.inGiven ? s.inText : std::string(), s.outGiven ? s.outText : std::string(), nullptr,
                       nullptr);
    if (videoRefused(entry)) {
        printStack();
        return 2;
    }
    if (!entry.facts || entry.facts->notOpen) {
        pushOnce("Cannot open file " + source);
        printStack();
        return 3;
    }
    if (times.failed()) return refuseTimeTexts();
    message.clear();
    if (!entry.checkInTime(message) || !entry.checkOutTime(message)) {
        QKZ_PUSH_ERROR(message, "main", "main");
        printStack();
        return 2;
    }
    if (!inBeforeTheEnd(entry)) return 2;
    entry.fileName = source;
    list.add(entry);
    return qkz_cli::kGoOn;
}

// Same file, whatever the name: outputs compared with every input by name and by inode.
bool outputsClash(QKZ_FrontEnd& fe, QKZ_EDL& list) {
    const CommandLineSettings& s = fe.settings;
    for (int i = 0; i < list.getNumEntries(); ++i) {
        QKZ_EDLEntry* entry = list.getEntry(i);
        if (entry != nullptr && entry->fileName == fe.destinationName) return true;
    }
    std::vector<std::string> inputs = filesRead(list, fe.sourceName);
    if (fe.task != QKZ_TASK_DUMP && matchesAny(fe.destinationName, inputs)) return true;
    if (s.logGiven && matchesAny(s.logFile, inputs)) return true;
    if (logIsOutput(s, fe.destinationName)) return true;
    // The XML file is a second output: neither an input, the log, nor the destination itself.
    if (s.xmlGiven && s.xmlToFile) {
        std::vector<std::string> others = inputs;
        if (s.logGiven) others.push_back(s.logFile);
        if (qkz_xml::xmlTargetClashes(s.xmlFile, fe.destinationName, others)) return true;
    }
    return false;
}

void runTask(QKZ_FrontEnd& fe) {
    switch (fe.task) {
    case QKZ_TASK_EDIT: runEdit(); break;
    case QKZ_TASK_DUMP: runDump(); break;
    case QKZ_TASK_SCD: runSceneChangeTask(); break;
    case QKZ_TASK_STREAM:
        if (fe.settings.realMedia) runRealMediaTask();
        else runWindowsMediaTask();
        break;
    default: break;
    }
}

// An operand written like an option ("/foo"): one word after the slash that names no file.
bool looksLikeOption(const std::string& operand) {
    struct stat st;
    return operand.size() > 1 && operand[0] == '/' && operand.find('/', 1) == std::string::npos &&
           ::lstat(operand.c_str(), &st) != 0;
}

// Operands beyond the source and the destination, and option-like names: refused before any
// file is opened. kGoOn, or the exit code.
int checkOperands(MyGetOpt& parser, const char* source, const char* destination) {
    for (const char* operand : {source, destination}) {
        if (operand != nullptr && looksLikeOption(operand)) {
            std::cerr << "Syntax error: illegal option " << operand << std::endl;
            return 1;
        }
    }
    if (source == nullptr || destination == nullptr) return qkz_cli::kGoOn;
    while (const char* extra = parser.nextOperand()) {
        if (looksLikeOption(extra)) std::cerr << "Syntax error: illegal option " << extra << std::endl;
        else
            std::cerr << "Syntax error: extra operand " << extra
                      << " (give a source and a destination only; quote names with blanks)" << std::endl;
        return 1;
    }
    return qkz_cli::kGoOn;
}

// Option values refused while parsing end the run before any file is opened. kGoOn, or 1.
int reportRefusedValues(const QKZ_FrontEnd& fe) {
    if (qkzErrors().empty()) return qkz_cli::kGoOn;
    const CommandLineSettings& s = fe.settings;
    std::string extension = lowerCase(extensionOf(fe.destinationName));
    if (s.illegalFormat && (extension == "rm" || extension == "wmv")) {
        std::cerr << "Syntax error:  illegal output format " << s.formatText << std::endl;
        return 1;
    }
    qkz_report::printStack(std::cerr, qkzErrors(), "[*** ERRORS ***]");
    return 1;
}

// Refusals that need the list and the task but no file written: /frame or /fincr where they do
// nothing, and a list without entries. kGoOn, or the exit code.
int checkRequest(const QKZ_FrontEnd& fe, QKZ_EDL& list) {
    const CommandLineSettings& s = fe.settings;
    if (!s.frames.empty() && (fe.task == QKZ_TASK_EDIT || fe.task == QKZ_TASK_STREAM)) {
        std::cerr << "Syntax error: /frame dumps pictures: destination name " << fe.destinationName
                  << " must end with .jpg, .jpeg, .tif, .tiff or .bmp" << std::endl;
        return 1;
    }
    if (!s.frames.empty() && s.frameIncrementGiven && s.frameIncrement != 1 && fe.task == QKZ_TASK_DUMP) {
        std::cerr << "Syntax error: /fincr steps through a range given by /in and /out; with /frame "
                  << "nothing would be written" << std::endl;
        return 1;
    }
    if (list.getNumEntries() == 0) {
        std::cerr << "EDL file " << fe.sourceName << " holds no entries: nothing to do." << std::endl;
        return 2;
    }
    return qkz_cli::kGoOn;
}

}  // namespace

int vantroMain(int argc, const char* const* argv) {
    qkzIgnoreSigPipe();
    // An interrupted run leaves no temporary file behind; the destination stays as it was.
    qkz::removeTemporariesOnSignals();
    // Stream properties stay in memory: no properties file is read or written.
    QKZ_MPEGProperties::setDirectory("NULL");
    QKZ_FrontEnd& fe = frontEnd();
    CommandLineSettings& s = fe.settings;

    fe.programName = qkz_front::programNameOf(argc > 0 ? argv[0] : nullptr);
    MyGetOpt parser(argc, argv, qkz_cli::optionTable(), qkz_cli::kOptionCount, true);
    if (argc <= 1) {
        parser.printHelp(std::cout, fe.programName, qkz_help::kBanner);
        parser.printHelp(std::cout, fe.programName, qkz_help::kNotices);
    }
    if (!locateInstallFolder(fe)) return 1;
    if (argc <= 1) {
        parser.printHelp(std::cout, fe.programName, qkz_help::kHelpHint);
        return 0;
    }

    int decision = qkz_cli::handleOptions(parser, s, fe.programName, std::cout, std::cerr);
    if (decision != qkz_cli::kGoOn) return decision;

    const char* source = parser.nextOperand();
    const char* destination = source != nullptr ? parser.nextOperand() : nullptr;
    if (parser.hasError()) {
        std::cerr << parser.errorMessage() << std::endl;
        return 1;
    }
    decision = checkOperands(parser, source, destination);
    if (decision != qkz_cli::kGoOn) return decision;
    if (source == nullptr || destination == nullptr) {
        parser.printHelp(std::cerr, fe.programName, qkz_help::kInvalidSyntax);
        parser.printHelp(std::cerr, fe.programName, qkz_help::kHelpHint);
        return 1;
    }
    fe.sourceName = source;
    fe.destinationName = destination;
    decision = reportRefusedValues(fe);
    if (decision != qkz_cli::kGoOn) return decision;
    decision = refuseListDestination(fe);
    if (decision != qkz_cli::kGoOn) return decision;
    // The sources' trace lines are diagnostics for /verbose runs.
    qkz::setTraceLines(s.verbose);

    // The log file is only tested here: it is emptied once nothing can refuse the run.
    if (s.logGiven && !canCreateOrWrite(s.logFile)) {
        std::cerr << "Cannot open log file " << s.logFile << std::endl;
        return 2;
    }


    if (!sourceOpens(fe.sourceName)) {
        std::cerr << "Cannot open source file " << fe.sourceName << ".  Please check pathname." << std::endl;
        return 1;
    }

    QKZ_EDL& list = qkzEDL();
    decision = fillList(fe, list);
    if (decision != qkz_cli::kGoOn) return decision;

    decision = chooseTask(fe);
    if (decision != qkz_cli::kGoOn) return decision;
    decision = checkRequest(fe, list);
    if (decision != qkz_cli::kGoOn) return decision;

    if (fe.task == QKZ_TASK_EDIT || fe.task == QKZ_TASK_STREAM) {
        std::string reason;
        if (!list.isConsistent(reason)) {
            std::cerr << "EDL is not consistent." << std::endl << reason << std::endl;
            return 2;
        }
    }

    if (outputsClash(fe, list)) {
        std::cerr << "Syntax error: source and destination files cannot be the same." << std::endl;
        return 2;
    }

    if (s.logGiven) {
        fe.logFile = std::make_unique<std::ofstream>(s.logFile, std::ios::out | std::ios::trunc);
        if (!*fe.logFile) {
            fe.logFile.reset();
            std::cerr << "Cannot open log file " << s.logFile << std::endl;
            return 2;
        }
        fe.log = fe.logFile.get();
    }

    FileState before = stateOf(fe.destinationName);
    if (fe.task == QKZ_TASK_NONE) {
        std::cerr << "Couldn't determine action to perform.  " << "Please check command line." << std::endl;
        return 1;
    }
    runTask(fe);

    if (fe.logFile) {
        fe.logFile->close();
        // A log that did not reach the disk fails the run; the task's output stays.
        if (fe.logFile->fail()) {
            std::cerr << "Cannot write log file " << s.logFile << std::endl;
            fe.keptOutputFailed = true;
        }
        fe.log = nullptr;
        fe.logFile.reset();
    }
    fe.progress.reset();

    if (!qkzErrors().empty()) {
        qkz_report::printStack(std::cerr, qkzErrors(), "[*** ERRORS ***]");
        qkz_report::printWarnings(std::cerr, qkzWarnings(), s.verbose, s.muxRate != 0);
        if (fe.task == QKZ_TASK_EDIT || fe.task == QKZ_TASK_STREAM) removeIfCreated(fe.destinationName, before);
        return 1;
    }
    qkz_report::printWarnings(std::cerr, qkzWarnings(), s.verbose, s.muxRate != 0);
    return fe.keptOutputFailed ? 1 : 0;
}
