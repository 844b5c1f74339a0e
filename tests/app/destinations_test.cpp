// Destinations that are not a plain file to replace, driven through the built program: an edit
// list named as the output (the operands swapped) is refused untouched; a device, a FIFO or a
// link to either is written into, never replaced; the log or the XML description naming the
// output is refused as a source would be; a name as long as a folder takes works; and every
// signal or limit that ends a run removes its hidden temporary file and keeps the destination.
#include "app/support/CliHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

// Hidden names in the folder: a temporary file left behind.
std::vector<std::string> hiddenFiles(const std::string& folder) {
    std::vector<std::string> hidden;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string()[0] == '.') hidden.push_back(e.path().filename().string());
    return hidden;
}

bool isCharDevice(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const char kListV3[] = "# TYPE=EDL\n# VERSION=3.0.0\n\nin.mpg 0 10\n";

// Swapped operands: whatever the task, a destination named .edl or .txt, or an existing file
// whose text is an edit list, is refused before anything is written, and the list stays.
TEST(Destinations, AnEditListIsNeverWrittenOver) {
    Cli cli("dest_lists");
    fs::copy_file(fixturePath("ps2.mpg"), cli.path("in.mpg"));
    putText(cli.path("cuts.edl"), kListV3);
    putText(cli.path("cuts.txt"), "in.mpg 0 10\r\nin.mpg 20 30\r\n");     // a list without header
    putText(cli.path("LIST.TXT"), "\xEF\xBB\xBF\"in.mpg\" 0 10\n");       // a quoted name after a BOM
    putText(cli.path("list.mpg"), kListV3);                                // a list under another name
    putText(cli.path("old.cut"), "  in.mpg   5 15\n");
    struct Case {
        std::vector<std::string> args;
        std::string destination;
    } cases[] = {
        {{"in.mpg", "cuts.edl"}, "cuts.edl"},
        {{"/in:0", "/out:10", "in.mpg", "cuts.txt"}, "cuts.txt"},
        {{"in.mpg", "LIST.TXT"}, "LIST.TXT"},
        {{"in.mpg", "list.mpg"}, "list.mpg"},
        {{"in.mpg", "old.cut"}, "old.cut"},
        {{"/frame:3", "in.mpg", "cuts.edl"}, "cuts.edl"},
        {{"cuts.edl", "list.mpg"}, "list.mpg"},
        {{"in.mpg", "new.edl"}, "new.edl"},  // not there: still never made
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " -> " + c.destination);
        const std::string before = fileText(cli.path(c.destination));
        const bool existed = fileExists(cli.path(c.destination));
        const CliResult r = cli.run(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "Syntax error: destination " + c.destination + " names an edit list")) << r.err;
        EXPECT_EQ(fileExists(cli.path(c.destination)), existed);
        EXPECT_EQ(fileText(cli.path(c.destination)), before);
    }
    EXPECT_EQ(hiddenFiles(cli.folder()), std::vector<std::string>{});
    // A frame list or any other text is no edit list: the run replaces it.
    putText(cli.path("again.cut"), "#TYPE=FrameList\n#VERSION=1.0\n");
    putText(cli.path("notes.mpg"), "earlier notes 1 2\n");
    for (const char* destination : {"again.cut", "notes.mpg"}) {
        const CliResult r = cli.run({"/in:0", "/out:10", "in.mpg", destination});
        EXPECT_EQ(r.exitCode, 0) << destination << r.err;
    }
}

// The log or the XML description naming the output, by any name, is refused as a source naming
// it is; the output is not made or stays as it was.
TEST(Destinations, LogOrDescriptionNamingTheOutputIsRefused) {
    Cli cli("dest_log");
    const std::string src = fixturePath("ps2.mpg");
    fs::create_symlink("o.mpg", cli.path("link.mpg"));
    struct Case {
        std::vector<std::string> options;
        std::string destination;
        bool prepared;  // the destination exists before the run
    } cases[] = {
        {{"/log:o.mpg"}, "o.mpg", true},
        {{"/log:./o.mpg"}, "o.mpg", false},
        {{"/log:link.mpg"}, "o.mpg", true},
        {{"/format:T", "/xml:o.ts"}, "o.ts", false},
        {{"/format:T", "/xml:d.xml", "/log:d.xml"}, "o.ts", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back() + " " + c.destination);
        fs::remove(cli.path(c.destination));
        if (c.prepared) putText(cli.path(c.destination), "precious\n");
        std::vector<std::string> args = c.options;
        for (const char* a : {"/in:0", "/out:10"}) args.push_back(a);
        args.push_back(src);
        args.push_back(c.destination);
        const CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err, "Syntax error: source and destination files cannot be the same.\n");
        if (c.prepared) EXPECT_EQ(fileText(cli.path(c.destination)), "precious\n");
        else EXPECT_FALSE(fileExists(cli.path(c.destination)));
    }
}

struct Task {
    const char* extension;
    std::vector<std::string> range;
    std::string begins;  // the first bytes of what the task writes
};

const std::vector<Task>& everyTask() {
    static const std::vector<Task> tasks = {
        {"mpg", {"/in:0", "/out:10"}, std::string("\0\0\1\xBA", 4)},
        {"cut", {"/in:0", "/out:10"}, "#TYPE=FrameList"},
        {"jpg", {"/frame:3"}, "\xFF\xD8"},
        {"wmv", {"/in:0", "/out:10"}, "\x30\x26\xB2\x75"},
        {"rm", {"/in:0", "/out:10"}, ".RMF"},
    };
    return tasks;
}

std::vector<std::string> argsOf(const Task& task, const std::string& source, const std::string& destination) {
    std::vector<std::string> args = task.range;
    args.push_back(source);
    args.push_back(destination);
    return args;
}

// A device stays a device, itself or behind a link; a FIFO is written into and read back whole;
// nothing is left beside them.
TEST(Destinations, DevicesAndFifosAreWrittenInPlace) {
    Cli cli("dest_special");
    const std::string src = fixturePath("ps2.mpg");
    for (const Task& task : everyTask()) {
        const std::string ext = task.extension;
        SCOPED_TRACE(ext);
        // A private null device where nodes can be made; else a link to the system's own.
        const std::string device = cli.path("null." + ext);
        const bool ownNode = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        if (!ownNode) fs::create_symlink("/dev/null", device);
        fs::create_symlink("null." + ext, cli.path("link." + ext));
        // Links are followed the same way by every task; two of them stand for all.
        const bool viaLink = ext == "jpg" || ext == "wmv";
        for (const std::string& name : {"null." + ext, "link." + ext}) {
            if (!viaLink && name[0] == 'l') continue;
            const CliResult r = cli.run(argsOf(task, src, name));
            EXPECT_EQ(r.exitCode, 0) << name << r.err;
            EXPECT_TRUE(isCharDevice(ownNode ? device : "/dev/null")) << name;
            EXPECT_TRUE(isLink(cli.path("link." + ext)));
        }

        const std::string fifo = cli.path("pipe." + ext);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        std::string got;
        std::thread reader([&] { got = fileText(fifo); });
        const CliResult r = cli.run(argsOf(task, src, "pipe." + ext));
        // A run that never opened the FIFO would leave the reader waiting: open it once.
        const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (release >= 0) ::close(release);
        reader.join();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        struct stat st;
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(got.rfind(task.begins, 0), 0u) << got.size();
        EXPECT_GT(got.size(), 2 * task.begins.size());
        EXPECT_EQ(hiddenFiles(cli.folder()), std::vector<std::string>{});
    }
}

// A destination name of 250 bytes is valid on common file systems; its temporary must be too.
TEST(Destinations, LongNamesWork) {
    Cli cli("dest_long");
    const std::string src = fixturePath("ps2.mpg");
    for (const Task& task : everyTask()) {
        if (std::string(task.extension) == "wmv" || std::string(task.extension) == "rm") continue;
        const std::string name = std::string(250 - 1 - std::string(task.extension).size(), 'n') + "." + task.extension;
        ASSERT_EQ(name.size(), 250u);
        const CliResult r = cli.run(argsOf(task, src, name));
        EXPECT_EQ(r.exitCode, 0) << task.extension << r.err;
        EXPECT_EQ(fileText(cli.path(name)).rfind(task.begins, 0), 0u) << task.extension;
        fs::remove(cli.path(name));
    }
    EXPECT_EQ(hiddenFiles(cli.folder()), std::vector<std::string>{});
}

// Runs the program in the folder with no terminal, every signal at its default and a core size
// of 0; the limit step sets more limits. The child's pid.
pid_t startProgram(const std::string& folder, const std::vector<std::string>& args,
                   const std::function<void()>& limit = {}) {
    std::vector<const char*> argv{programUnderTest()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const std::string home = folder + "/home";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::setenv("VANTRO_HOME", home.c_str(), 1);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct rlimit noCore {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (limit) limit();
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    return pid;
}

// Waits until a file whose name starts with prefix is in the folder (20 s at most).
bool waitForFile(const std::string& folder, const std::string& prefix) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

int statusCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Every signal whose default ends the process, sent while the temporary output is being
// written, and a file-size limit the output runs into: the run ends by that signal, the hidden
// temporary is gone and the destination holds what it held.
TEST(Destinations, EverySignalAndLimitRemovesTheTemporary) {
    Cli cli("dest_signals");
    fs::copy_file(fixturePath("fe_src.mpg"), cli.path("in.mpg"));  // 250 pictures
    const std::vector<std::string> edit{"/in:3", "/out:240", "in.mpg", "dest.mpg"};
    const std::vector<std::string> dump{"/in:0", "/out:240", "in.mpg", "d%03d.jpg"};
    struct Case {
        int signal;  // 0: none sent
        const std::vector<std::string>& args;
        const char* started;  // the signal waits for a name starting so: the run is writing
    } cases[] = {
        {SIGQUIT, edit, ".dest.mpg."}, {SIGUSR1, edit, ".dest.mpg."}, {SIGUSR2, edit, ".dest.mpg."},
        {SIGALRM, edit, ".dest.mpg."}, {SIGXCPU, edit, ".dest.mpg."}, {SIGPROF, edit, ".dest.mpg."},
        // A picture's temporary lives too briefly to be seen: the first picture written says the
        // run is in its loop.
        {SIGTERM, dump, "d0"},         {SIGQUIT, dump, "d0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + " " + c.args.back());
        putText(cli.path("dest.mpg"), "precious\n");
        std::vector<fs::path> pictures;
        for (const auto& e : fs::directory_iterator(cli.folder()))
            if (e.path().extension() == ".jpg") pictures.push_back(e.path());
        for (const fs::path& p : pictures) fs::remove(p);
        const pid_t pid = startProgram(cli.folder(), c.args);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitForFile(cli.folder(), c.started));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(pid, c.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // An optimised program can write every picture of the DUMP before the signal lands: then
        // there is no end to judge, only what it leaves behind.
        const bool dumpDone = &c.args == &dump && statusCode(status) == 0;
        if (!dumpDone) {
            EXPECT_EQ(statusCode(status), 128 + c.signal);
        }
        EXPECT_EQ(fileText(cli.path("dest.mpg")), "precious\n");
        EXPECT_EQ(hiddenFiles(cli.folder()), std::vector<std::string>{});
    }
    // A file-size limit below the output's size (ulimit -f).
    putText(cli.path("dest.mpg"), "precious\n");
    const pid_t pid = startProgram(cli.folder(), edit, [] {
        struct rlimit size {200000, 200000};
        ::setrlimit(RLIMIT_FSIZE, &size);
    });
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(statusCode(status), 128 + SIGXFSZ);
    EXPECT_EQ(fileText(cli.path("dest.mpg")), "precious\n");
    EXPECT_EQ(hiddenFiles(cli.folder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantro::test
