// Runs real processes with the reporter preloaded and reads what they report.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

// The test's own environment, copied into each victim's after filtering.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using testing::HasSubstr;

// Zone of every victim: an unusual fixed offset shows the report converts to
// local time rather than printing UTC.
constexpr const char* kVictimZone = "TZ=<+0545>-5:45";
// The offset of kVictimZone in seconds east of UTC: 5*3600 + 45*60 = 20700, added to UTC to get
// what the victim prints.
constexpr time_t kVictimOffset = 5 * 3600 + 45 * 60;

// One parsed report: kind is Error or Info, time is the text as printed, and frames hold each
// frame line's text after its "[bt]: (n) " prefix, in order.
struct Report {
    std::string kind;
    std::string time;
    long tid = 0;
    long pid = 0;
    std::string cmdline;
    std::string signalName;
    int signalNumber = 0;
    std::vector<std::string> frames;
};

// Reads a line piece by piece; every step fails once one has failed.
class LineReader {
  public:
    explicit LineReader(std::string_view line) : rest_(line) {}

    // Consumes text only if the rest starts with it. Once ok_ is false nothing is consumed again,
    // so a chain of calls needs checking only once at the end.
    bool literal(std::string_view text) {
        ok_ = ok_ && rest_.substr(0, text.size()) == text;
        if (ok_) {
            rest_.remove_prefix(text.size());
        }
        return ok_;
    }

    bool number(long* value) {
        size_t n = 0;
        while (n < rest_.size() && std::isdigit(static_cast<unsigned char>(rest_[n])) != 0) {
            ++n;
        }
        // Zero digits fail, and so do 12 or more, which keeps a long run of digits from reaching
        // stol.
        ok_ = ok_ && n > 0 && n < 12;
        if (ok_) {
            *value = std::stol(std::string(rest_.substr(0, n)));
            rest_.remove_prefix(n);
        }
        return ok_;
    }

    // Everything up to the last occurrence of `end`, which is consumed too.
    bool upToLast(std::string_view end, std::string* text) {
        // rfind rather than find lets the captured text itself contain end, as a cmdline holding a
        // quote or " (" may.
        const size_t at = rest_.rfind(end);
        ok_ = ok_ && at != std::string_view::npos;
        if (ok_) {
            *text = rest_.substr(0, at);
            rest_.remove_prefix(at + end.size());
        }
        return ok_;
    }

    // The time as "%Y-%m-%d %H:%M:%S" prints it: digits in fixed places.
    bool timestamp(std::string* text) {
        // Each '0' stands for one digit; the dashes, space and colons must match exactly.
        constexpr std::string_view shape = "0000-00-00 00:00:00";
        ok_ = ok_ && rest_.size() >= shape.size();
        for (size_t i = 0; ok_ && i < shape.size(); ++i) {
            const bool digit = std::isdigit(static_cast<unsigned char>(rest_[i])) != 0;
            ok_ = shape[i] == '0' ? digit : rest_[i] == shape[i];
        }
        if (ok_) {
            *text = rest_.substr(0, shape.size());
            rest_.remove_prefix(shape.size());
        }
        return ok_;
    }

    std::string_view rest() const { return rest_; }
    // True only if every step matched and nothing is left over, so trailing text fails the whole
    // line.
    bool done() const { return ok_ && rest_.empty(); }

  private:
    std::string_view rest_;
    bool ok_ = true;
};

bool ParseHeader(std::string_view line, Report* r) {
    // The kind is whatever precedes the first colon, and it must be Error or Info before any field
    // is read.
    r->kind = line.substr(0, line.find(':'));
    if (r->kind != "Error" && r->kind != "Info") {
        return false;
    }
    LineReader in(line);
    long number = 0;
    in.literal(r->kind);
    in.literal(": ");
    in.timestamp(&r->time);
    in.literal(" Thread ID ");
    in.number(&r->tid);
    in.literal(" of process ID ");
    in.number(&r->pid);
    in.literal(" with cmdline \"");
    // The cmdline runs to the last "\" received signal " and the name to the last " (". So a line
    // ending in with cmdline "v" received signal SIGUSR1 (10) yields cmdline v, name SIGUSR1 and
    // number 10.
    in.upToLast("\" received signal ", &r->cmdline);
    in.upToLast(" (", &r->signalName);
    in.number(&number);
    in.literal(")");
    r->signalNumber = static_cast<int>(number);
    // The name must start with SIG, and done() rejects anything after the closing parenthesis.
    return in.done() && r->signalName.rfind("SIG", 0) == 0;
}

bool ParseFrame(std::string_view line, size_t expectedNumber, std::string* text) {
    LineReader in(line);
    long number = 0;
    // Frames must count 1, 2, 3 in order and carry some text after the prefix, so "[bt]: (2) x" as
    // the first frame fails.
    if (!(in.literal("[bt]: (") && in.number(&number) && in.literal(") ")) ||
        static_cast<size_t>(number) != expectedNumber || in.rest().empty()) {
        return false;
    }
    *text = in.rest();
    return true;
}

// Splits text that must consist of whole reports and nothing else: a line
// end, the header line, frames numbered from 1, and an empty line.
std::vector<Report> ParseReports(const std::string& text) {
    std::vector<std::string> lines;
    // Every line, the last included, must end in a newline, so output cut off mid-line fails
    // rather than being parsed short.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated line: " << text.substr(at);
            return {};
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<Report> reports;
    size_t i = 0;
    while (i < lines.size()) {
        Report r;
        // A report opens with an empty line (the header's leading newline) followed by a valid
        // header. For example, "\nInfo: ...\n[bt]: (1) a\n\n" splits into "", the header, one
        // frame and "", giving one report with one frame.
        if (!lines[i].empty() || i + 1 >= lines.size() || !ParseHeader(lines[i + 1], &r)) {
            ADD_FAILURE() << "no report header at line " << i << " of:\n" << text;
            return reports;
        }
        for (i += 2; i < lines.size() && !lines[i].empty(); ++i) {
            std::string frame;
            if (!ParseFrame(lines[i], r.frames.size() + 1, &frame)) {
                ADD_FAILURE() << "bad frame line " << lines[i];
                return reports;
            }
            r.frames.push_back(frame);
        }
        // Running out of lines before an empty one means the closing blank line is missing.
        if (i == lines.size()) {
            ADD_FAILURE() << "report not closed by an empty line:\n" << text;
            return reports;
        }
        ++i;
        reports.push_back(std::move(r));
    }
    return reports;
}

// On a cross build the victim is a target program that this machine runs
// only through the emulator named in MIVRA_EMULATOR (words separated by
// spaces); natively the list is empty.
std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
    // When the variable is unset the victim is run directly.
    if (const char* emulator = std::getenv("MIVRA_EMULATOR")) {
        std::istringstream in(emulator);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

// A victim process with the reporter preloaded, its standard output and
// error captured into files of a directory of its own.
class Victim {
  public:
    Victim(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env)
        : out_(dir + "/stdout"), err_(dir + "/stderr") {
        // Each insert goes in front, so the final order is emulator words, then the victim path,
        // then the given arguments.
        args.insert(args.begin(), SIGTRACE_VICTIM);
        const std::vector<std::string> emulator = EmulatorWords();
        args.insert(args.begin(), emulator.begin(), emulator.end());
        // The given variables come first. The copied environment below skips BTSIG_, LD_PRELOAD
        // and TZ entries, so inherited settings cannot override or duplicate these.
        env.push_back(std::string("LD_PRELOAD=") + SIGTRACE_LIBRARY);
        env.push_back(kVictimZone);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("BTSIG_", 0) != 0 && entry.rfind("LD_PRELOAD=", 0) != 0 &&
                entry.rfind("TZ=", 0) != 0) {
                env.push_back(entry);
            }
        }
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // Standard input is /dev/null, and standard output and error go to truncated files, so
        // each test reads exactly what this victim wrote.
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // These pointers point into args and env, which stay alive until posix_spawn returns
        // within this constructor.
        std::vector<char*> argv = pointers(args);
        std::vector<char*> envp = pointers(env);
        // Taken before the spawn, so any time the victim reports falls at or after it.
        started_ = time(nullptr);
        // posix_spawn does not search PATH, so argv[0], either the victim path or the first
        // emulator word, must be usable as a path.
        const int rc = posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn: " << strerror(rc);
            // A pid_ of -1 makes the destructor and running() leave the process alone.
            pid_ = -1;
        }
    }

    ~Victim() {
        // A victim not reaped by wait, including one that timed out, is killed and reaped so that
        // no process outlives the test.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    Victim(const Victim&) = delete;
    Victim& operator=(const Victim&) = delete;

    pid_t pid() const { return pid_; }
    time_t started() const { return started_; }
    std::string out() const { return testsupport::ReadFile(out_); }
    std::string err() const { return testsupport::ReadFile(err_); }

    // The wait status, or -1 after killing a victim that outlived `limit`.
    int wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = steady_clock::now() + limit;
        int status = 0;
        // Polling every 5 ms instead of blocking turns a hung victim into a test failure once
        // limit has passed.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (steady_clock::now() > deadline) {
                ADD_FAILURE() << "victim still running after " << limit.count() << " s";
                // reaped_ stays false here, so the destructor kills this victim.
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped_ = true;
        return status;
    }

    bool running() const { return pid_ > 0 && !reaped_ && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    // The result ends with nullptr as argv and envp must, and it only borrows the strings'
    // buffers.
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& t : texts) {
            result.push_back(t.data());
        }
        result.push_back(nullptr);
        return result;
    }

    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    time_t started_ = 0;
};

std::string FreshDir(const std::string& name) {
    // The scratch root is looked up once for the whole run.
    static const std::string root = testsupport::ScratchRoot();
    const std::string dir = root + "/tmp/" + name;
    // Removing first clears files from an earlier run, so checks that a file was not created stay
    // meaningful.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

bool ExitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// The header line exactly as the victim must have written it; the time is
// taken from the report and checked against the clock separately.
std::string ExpectedHeader(const Report& r, const Victim& v, long tid, const char* kind,
                           const char* name, int number) {
    // The leading newline is the empty line that opens every report, and the cmdline is expected
    // to be the victim path alone.
    return std::string("\n") + kind + ": " + r.time + " Thread ID " + std::to_string(tid) +
           " of process ID " + std::to_string(v.pid()) + " with cmdline \"" + SIGTRACE_VICTIM +
           "\" received signal " + name + " (" + std::to_string(number) + ")\n";
}

void ExpectLocalTimeNear(const std::string& text, time_t from, time_t to) {
    struct tm fields {};
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &fields), nullptr) << text;
    // timegm reads the local text as if it were UTC, so shown is the true time plus kVictimOffset.
    // The extra second on each side allows for the clock ticking between readings: a victim
    // started at 1000 and ended at 1002 must show 21699 to 21703.
    const time_t shown = timegm(&fields);
    EXPECT_GE(shown, from + kVictimOffset - 1) << text;
    EXPECT_LE(shown, to + kVictimOffset + 1) << text;
}

// Output lines of a tool run on the library.
std::vector<std::string> ToolLines(const std::string& command) {
    std::vector<std::string> lines;
    // The library path is appended as the last argument, and a nonzero exit status from the tool
    // fails the test.
    std::FILE* pipe = popen((command + " " + SIGTRACE_LIBRARY).c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << command;
        return lines;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        lines.emplace_back(line);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
}

TEST(SigtraceLibrary, NeedsOnlyTheCLibraryAndExportsNothing) {
    std::vector<std::string> needed;
    for (const std::string& line : ToolLines("readelf -dW")) {
        const size_t open = line.find("(NEEDED)");
        if (open != std::string::npos) {
            // readelf prints each needed library as "Shared library: [name]", and the text between
            // the brackets is kept.
            const size_t from = line.find('[', open) + 1;
            needed.push_back(line.substr(from, line.find(']', from) - from));
        }
    }
    EXPECT_THAT(needed, testing::ElementsAre("libc.so.6"));

    // Num: Value Size Type Bind Vis Ndx Name
    std::vector<std::string> exported;
    for (const std::string& line : ToolLines("readelf --dyn-syms -W")) {
        std::istringstream columns(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        columns >> num >> value >> size >> type >> bind >> vis >> ndx >> name;
        // Only symbol rows start with a number followed by a colon. A row counts as exported when
        // it is defined here (Ndx not UND) and its binding is not LOCAL.
        if (!num.empty() && num.back() == ':' && std::isdigit(static_cast<unsigned char>(num[0])) &&
            ndx != "UND" && bind != "LOCAL") {
            exported.push_back(name);
        }
    }
    EXPECT_THAT(exported, testing::IsEmpty());
}

TEST(SigtraceReport, NullWriteReportsOnStandardErrorAndExitsWithOne) {
    Victim v(FreshDir("null-write"), {"null-write"}, {});
    const int status = v.wait();
    const time_t ended = time(nullptr);
    EXPECT_TRUE(ExitedWith(status, 1)) << "status " << status;
    EXPECT_EQ(v.out(), "");
    const std::string err = v.err();
    const std::vector<Report> reports = ParseReports(err);
    ASSERT_EQ(reports.size(), 1u) << err;
    const Report& r = reports[0];
    // find('\n', 1) skips the opening newline, so the compared prefix is the empty line plus the
    // header line.
    EXPECT_EQ(err.substr(0, err.find('\n', 1) + 1),
              ExpectedHeader(r, v, v.pid(), "Error", "SIGSEGV", SIGSEGV));
    ExpectLocalTimeNear(r.time, v.started(), ended);
    ASSERT_GE(r.frames.size(), 3u);
    // Frame 1 is the signal return path, the fault itself comes next.
    EXPECT_THAT(r.frames[1], HasSubstr("(victimNullWrite+0x"));
    // main must appear somewhere among the captured frames below the fault.
    EXPECT_THAT(r.frames, testing::Contains(HasSubstr("(main+0x")));
}

struct TableSignal {
    const char* name;
    int number;
    bool isError;
};

TEST(SigtraceReport, EachSignalOfTheTableHasItsKindStreamAndEnding) {
    // isError decides stream and ending. Error reports go to standard error and the victim exits
    // with 1; information reports go to standard output and the victim goes on.
    const TableSignal table[] = {
        {"SIGINT", SIGINT, true},    {"SIGQUIT", SIGQUIT, true},  {"SIGILL", SIGILL, true},
        {"SIGFPE", SIGFPE, true},    {"SIGSEGV", SIGSEGV, true},  {"SIGBUS", SIGBUS, true},
        {"SIGUSR1", SIGUSR1, false}, {"SIGUSR2", SIGUSR2, false}, {"SIGPWR", SIGPWR, false},
    };
    for (const TableSignal& s : table) {
        SCOPED_TRACE(s.name);
        Victim v(FreshDir(s.name), {"raise", s.name}, {});
        const int status = v.wait();
        const std::string reportStream = s.isError ? v.err() : v.out();
        const std::string otherStream = s.isError ? v.out() : v.err();
        std::string reportText = reportStream;
        if (s.isError) {
            EXPECT_TRUE(ExitedWith(status, 1)) << "status " << status;
        } else {
            EXPECT_TRUE(ExitedWith(status, 0)) << "status " << status;
            // The victim prints "continued" after surviving an information signal. It is cut off
            // so that only whole reports remain to parse.
            ASSERT_THAT(reportText, testing::EndsWith("continued\n"));
            reportText.resize(reportText.size() - strlen("continued\n"));
        }
        // Nothing of the report may appear on the other stream.
        EXPECT_EQ(otherStream, "");
        const std::vector<Report> reports = ParseReports(reportText);
        ASSERT_EQ(reports.size(), 1u);
        const Report& r = reports[0];
        EXPECT_EQ(reportText.substr(0, reportText.find('\n', 1) + 1),
                  ExpectedHeader(r, v, v.pid(), s.isError ? "Error" : "Info", s.name, s.number));
        EXPECT_FALSE(r.frames.empty());
    }
}

TEST(SigtraceReport, InformationReportsAreAppendedToTheOutFileAndTheProcessGoesOn) {
    const std::string dir = FreshDir("append");
    const std::string file = dir + "/reports.txt";
    testsupport::WriteFile(file, "earlier\n");
    // The file already holds a line, and with 2 as the last argument two reports are expected. The
    // error file is named too but must stay unwritten.
    Victim v(dir, {"raise", "SIGUSR1", "2"},
             {"BTSIG_OUT_FILE=" + file, "BTSIG_ERR_FILE=" + dir + "/errors.txt"});
    EXPECT_TRUE(ExitedWith(v.wait(), 0));
    EXPECT_EQ(v.out(), "continued\n");
    EXPECT_EQ(v.err(), "");
    EXPECT_FALSE(fs::exists(dir + "/errors.txt"));
    const std::string text = testsupport::ReadFile(file);
    // The earlier content must still come first, because reports are appended after it rather than
    // written over it.
    ASSERT_EQ(text.rfind("earlier\n", 0), 0u) << text;
    const std::vector<Report> reports = ParseReports(text.substr(strlen("earlier\n")));
    ASSERT_EQ(reports.size(), 2u);
    for (const Report& r : reports) {
        EXPECT_EQ(r.kind, "Info");
        EXPECT_EQ(r.signalName, "SIGUSR1");
        EXPECT_EQ(r.pid, v.pid());
    }
}

TEST(SigtraceReport, ErrorReportGoesToTheErrFileOnly) {
    const std::string dir = FreshDir("err-file");
    const std::string file = dir + "/errors.txt";
    Victim v(dir, {"raise", "SIGINT"},
             {"BTSIG_ERR_FILE=" + file, "BTSIG_OUT_FILE=" + dir + "/out.txt"});
    EXPECT_TRUE(ExitedWith(v.wait(), 1));
    EXPECT_EQ(v.out(), "");
    EXPECT_EQ(v.err(), "");
    // No information report was made, so the out file is never created.
    EXPECT_FALSE(fs::exists(dir + "/out.txt"));
    const std::vector<Report> reports = ParseReports(testsupport::ReadFile(file));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "Error");
    EXPECT_EQ(reports[0].signalName, "SIGINT");
}

TEST(SigtraceReport, FileThatCannotBeOpenedFallsBackToTheStandardStream) {
    struct Case {
        const char* signal;
        const char* variable;
        bool onStandardError;
    };
    for (const Case& c :
         {Case{"SIGUSR1", "BTSIG_OUT_FILE", false}, Case{"SIGQUIT", "BTSIG_ERR_FILE", true}}) {
        SCOPED_TRACE(c.signal);
        const std::string dir = FreshDir(std::string("fallback-") + c.signal);
        // The directory in this path does not exist, so opening the report file fails.
        Victim v(dir, {"raise", c.signal},
                 {std::string(c.variable) + "=" + dir + "/missing/reports.txt"});
        v.wait();
        std::string text = c.onStandardError ? v.err() : v.out();
        if (!c.onStandardError) {
            ASSERT_THAT(text, testing::EndsWith("continued\n"));
            text.resize(text.size() - strlen("continued\n"));
        }
        const std::vector<Report> reports = ParseReports(text);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].signalName, c.signal);
        // Trying the file must not create the missing directory.
        EXPECT_FALSE(fs::exists(dir + "/missing"));
    }
}

TEST(SigtraceReport, SigtermIsLeftToItsDefaultAction) {
    Victim v(FreshDir("sigterm"), {"raise", "SIGTERM"}, {});
    const int status = v.wait();
    // No report is made for SIGTERM; the process dies of the signal itself.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_EQ(v.out(), "");
    EXPECT_EQ(v.err(), "");
}

TEST(SigtraceReport, SignalInASecondThreadNamesThatThread) {
    const std::string dir = FreshDir("thread");
    const std::string file = dir + "/reports.txt";
    Victim v(dir, {"thread", "SIGUSR2"}, {"BTSIG_OUT_FILE=" + file});
    EXPECT_TRUE(ExitedWith(v.wait(), 0));
    const std::string out = v.out();
    long tid = 0;
    // The victim prints a thread id before "continued", and the report must name that thread
    // rather than the process.
    ASSERT_EQ(std::sscanf(out.c_str(), "tid=%ld\ncontinued\n", &tid), 1) << out;
    EXPECT_NE(tid, v.pid());
    const std::string text = testsupport::ReadFile(file);
    const std::vector<Report> reports = ParseReports(text);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(text.substr(0, text.find('\n', 1) + 1),
              ExpectedHeader(reports[0], v, tid, "Info", "SIGUSR2", SIGUSR2));
}

TEST(SigtraceReport, StackOverflowStillReports) {
    Victim v(FreshDir("overflow"), {"overflow"}, {});
    // Even a segmentation fault from exhausting the stack yields one whole report and exit status
    // 1.
    EXPECT_TRUE(ExitedWith(v.wait(), 1));
    const std::vector<Report> reports = ParseReports(v.err());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].signalName, "SIGSEGV");
    // 100 frames are captured and the handler's own is left out.
    ASSERT_EQ(reports[0].frames.size(), 99u);
    // The deepest captured frame is still inside the recursion, so capture stopped at its frame
    // limit rather than at main.
    EXPECT_THAT(reports[0].frames.back(), HasSubstr("(victimRecurse+0x"));
}

// Follows a growing report file and counts finished reports: each ends with
// its last frame line and the closing empty line.
class ReportFollower {
  public:
    explicit ReportFollower(std::string path) : path_(std::move(path)) {}

    // Returns false if the file has not reached the given count of finished reports within 10
    // seconds. finished_ only grows, so each call continues from where the last one stopped.
    bool waitFor(size_t reports) {
        const auto deadline = steady_clock::now() + std::chrono::seconds(10);
        while (finished_ < reports) {
            if (steady_clock::now() > deadline) {
                return false;
            }
            if (!readMore()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }

  private:
    bool readMore() {
        // The file is reopened each time and read from offset_, so only unseen bytes are scanned;
        // a file not yet created reads as empty.
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (fresh.empty()) {
            return false;
        }
        offset_ += fresh.size();
        // Keep two bytes so that an ending split across reads is still seen.
        const std::string text = carry_ + fresh;
        // Frame lines end in ']', as backtrace_symbols output does, so "]\n\n" is a last frame
        // line followed by the closing empty line.
        for (size_t at = text.find("]\n\n"); at != std::string::npos;
             at = text.find("]\n\n", at + 1)) {
            ++finished_;
        }
        // Two bytes suffice. A three-byte ending split across reads leaves at most two bytes in
        // the old text, and two bytes alone never hold a whole ending, so none is counted twice.
        carry_ = text.substr(text.size() - std::min<size_t>(2, text.size()));
        return true;
    }

    std::string path_;
    size_t offset_ = 0;
    size_t finished_ = 0;
    std::string carry_;
};

TEST(SigtraceReport, SignalsLandingInsideMallocNeitherHangNorCrash) {
    constexpr size_t kSignals = 300;
    const std::string dir = FreshDir("churn");
    const std::string file = dir + "/reports.txt";
    Victim v(dir, {"churn"}, {"BTSIG_OUT_FILE=" + file});
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    // The victim writes its first output line only once its threads are ready.
    while (v.out().find('\n') == std::string::npos && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The main thread and two threads allocate, one converts times.
    std::vector<long> threads(4);
    ASSERT_EQ(std::sscanf(v.out().c_str(), "ready %ld %ld %ld %ld", &threads[0], &threads[1],
                          &threads[2], &threads[3]),
              4)
        << v.out();
    ReportFollower follower(file);
    for (size_t i = 1; i <= kSignals; ++i) {
        // Signals go to the four threads in turn: signal 1 to threads[1], signal 4 to threads[0],
        // and signal 5 to threads[1] again.
        const long target = threads[i % threads.size()];
        ASSERT_EQ(syscall(SYS_tgkill, v.pid(), target, SIGUSR1), 0);
        // Waiting for each report before sending the next signal keeps the reports in signal
        // order, which the tid check at the end relies on.
        ASSERT_TRUE(follower.waitFor(i)) << "no report for signal " << i;
        ASSERT_TRUE(v.running()) << "victim died after signal " << i;
    }
    // SIGTERM is left to its default action, so it ends the churning victim without a report.
    ASSERT_EQ(kill(v.pid(), SIGTERM), 0);
    const int status = v.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    const std::vector<Report> reports = ParseReports(testsupport::ReadFile(file));
    // Exactly one report per signal: none lost and none doubled.
    ASSERT_EQ(reports.size(), kSignals);
    for (size_t i = 1; i <= kSignals; ++i) {
        EXPECT_EQ(reports[i - 1].tid, threads[i % threads.size()]) << "report " << i;
    }
}

TEST(SigtraceReport, ExitThatHangsIsCutShortWithStatusOne) {
    Victim v(FreshDir("hang-at-exit"), {"hang-at-exit"}, {});
    // The victim is expected to end only once its hanging exit is cut short, so it gets 30 s
    // instead of the default 20.
    EXPECT_TRUE(ExitedWith(v.wait(std::chrono::seconds(30)), 1));
    const std::vector<Report> reports = ParseReports(v.err());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].signalName, "SIGINT");
}

}  // namespace
