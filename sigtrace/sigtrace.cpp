// Preloaded into a process, reports a backtrace when one of nine signals
// arrives. The handler may interrupt the process anywhere, including inside
// malloc() or a C library lock, so once the constructor has run it uses only
// system calls, its own stack, and state prepared at load time. What remains
// that is not formally async-signal-safe, and why it is acceptable:
// - getenv(): reads the environment without a lock; only a thread changing
//   the environment at that moment could disturb it.
// - dladdr1() for the frame texts: takes the loader's recursive lock, so it
//   waits while another thread is inside dlopen() and cannot deadlock; a
//   signal that interrupts dlopen() in the same thread may see its object
//   list half updated.
// - backtrace(): after its first call (made at load) it allocates nothing;
//   the unwinder finds frames through the lock-free _dl_find_object() on
//   current C libraries, through the loader's lock on older ones.
// - localtime_r(): only when the clock lies outside the window of the zone
//   table (years from load), for example after the clock jumped.
// - exit() for the error signals, so that the program's buffered output and
//   exit handlers still run; those can hang after a fault, so a watchdog then
//   ends the process with _exit(1).

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "fd_writer.hpp"
#include "frame_text.hpp"
#include "local_time.hpp"

namespace sigtrace {
namespace {

struct SignalEntry {
    int number;
    const char* name;
    bool isError;
};

// Installed in this order; the numbers are the platform's own.
constexpr SignalEntry kSignals[] = {
    {SIGINT, "SIGINT", true},    {SIGQUIT, "SIGQUIT", true},  {SIGILL, "SIGILL", true},
    {SIGFPE, "SIGFPE", true},    {SIGSEGV, "SIGSEGV", true},  {SIGBUS, "SIGBUS", true},
    {SIGUSR1, "SIGUSR1", false}, {SIGUSR2, "SIGUSR2", false}, {SIGPWR, "SIGPWR", false},
};

constexpr int kMaxFrames = 100;
constexpr size_t kCmdlineMax = 4095;

// How long exit() may take before the process is ended without it. exit()
// runs the program's atexit handlers and destructors, which deadlock if the
// signal interrupted this thread inside malloc() or while it held a lock.
constexpr unsigned kExitGraceSeconds = 5;

// Earliest clock reading taken as set. A device that boots with its clock at
// the epoch gets the zone table built for the years it will be set to.
constexpr int64_t kEarliestSetClock = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr int64_t kZoneTableSpan = 6 * 366 * kSecondsPerDay;

// The main thread's stack is where an overflow happens; without a stack of
// its own the handler could not run then.
alignas(16) char gAltStack[64 * 1024];

// constinit: a dynamic initialiser could run after installReporter() and
// wipe what it prepared.
constinit ZoneTable gZone;
constinit int gExiting = 0;

const SignalEntry* findEntry(int number) {
    for (const SignalEntry& entry : kSignals) {
        if (entry.number == number) {
            return &entry;
        }
    }
    return nullptr;
}

int64_t clockNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

// The report file named by the environment, or -1 for the standard stream.
int openReportFile(const SignalEntry& entry) {
    const char* path = getenv(entry.isError ? "BTSIG_ERR_FILE" : "BTSIG_OUT_FILE");
    if (path == nullptr) {
        return -1;
    }
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// Like fgets() into a 4096-byte buffer: up to and including the first line
// end, at most kCmdlineMax bytes.
size_t readFirstLine(int fd, char* line) {
    size_t length = 0;
    while (length < kCmdlineMax) {
        ssize_t n = read(fd, line + length, kCmdlineMax - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const void* end = memchr(line + length, '\n', static_cast<size_t>(n));
        if (end != nullptr) {
            return static_cast<size_t>(static_cast<const char*>(end) - line) + 1;
        }
        length += static_cast<size_t>(n);
    }
    return length;
}

// The process's first argument: /proc/<pid>/cmdline separates arguments by
// NUL bytes.
void writeCommandLine(FdWriter& out, pid_t pid) {
    char path[32] = "/proc/";
    size_t at = strlen(path);
    char digits[16];
    int count = 0;
    for (uint32_t rest = static_cast<uint32_t>(pid); count == 0 || rest != 0; rest /= 10) {
        digits[count++] = static_cast<char>('0' + rest % 10);
    }
    while (count > 0) {
        path[at++] = digits[--count];
    }
    memcpy(path + at, "/cmdline", sizeof "/cmdline");

    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.text("<Unknown>");
        return;
    }
    char line[kCmdlineMax];
    const size_t length = readFirstLine(fd, line);
    close(fd);
    out.text(line, strnlen(line, length));
}

void writeLocalTime(FdWriter& out) {
    const int64_t now = clockNow();
    int32_t offset = 0;
    // Outside the prepared window the C library is the only source left;
    // it locks, but only a signal interrupting a time conversion in this
    // same thread could then deadlock.
    if (!gZone.offsetAt(now, &offset) && !LocalOffset(now, &offset)) {
        offset = 0;
    }
    WriteTimestamp(out, now + offset);
}

void writeHeader(FdWriter& out, const SignalEntry& entry, int number) {
    const pid_t pid = getpid();
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    out.text("\n").text(entry.isError ? "Error" : "Info").text(": ");
    writeLocalTime(out);
    out.text(" Thread ID ").decimal(tid).text(" of process ID ").decimal(pid);
    out.text(" with cmdline \"");
    writeCommandLine(out, pid);
    out.text("\" received signal ").text(entry.name).text(" (").decimal(number).text(")\n");
}

// Frame 0 is the handler itself and is left out.
void writeFrames(FdWriter& out, void* const* frames, int count) {
    for (int j = 1; j < count; ++j) {
        out.text("[bt]: (").decimal(j).text(") ");
        WriteFrameText(out, frames[j]);
        out.text("\n");
    }
    out.text("\n");
}

void endAfterGrace(int) {
    _exit(1);
}

void armExitWatchdog() {
    struct sigaction action {};
    action.sa_handler = endAfterGrace;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(kExitGraceSeconds);
}

[[noreturn]] void exitWithStatusOne() {
    // exit() must run once; a second faulting thread waits for the first.
    if (__atomic_exchange_n(&gExiting, 1, __ATOMIC_SEQ_CST) != 0) {
        for (;;) {
            pause();
        }
    }
    armExitWatchdog();
    exit(1);
}

// Captures the backtrace itself so that frame 0 is this function.
void handleSignal(int number) {
    const SignalEntry* entry = findEntry(number);
    if (entry == nullptr) {
        return;
    }
    const int savedErrno = errno;
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);

    const int file = openReportFile(*entry);
    FdWriter out(file >= 0 ? file : (entry->isError ? STDERR_FILENO : STDOUT_FILENO));
    writeHeader(out, *entry, number);
    writeFrames(out, frames, count);
    out.flush();
    if (file >= 0) {
        close(file);
    }
    if (entry->isError) {
        exitWithStatusOne();
    }
    errno = savedErrno;
}

void prepareZoneTable() {
    tzset();
    const int64_t now = clockNow();
    const int64_t from = (now < kEarliestSetClock ? kEarliestSetClock : now) - 2 * kSecondsPerDay;
    gZone.build(from, from + kZoneTableSpan, LocalOffset);
}

// The first backtrace() loads the unwinder through the dynamic loader, which
// allocates; done here, the handler never does it.
void loadUnwinder() {
    void* frames[2];
    backtrace(frames, 2);
}

void useAltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;  // the program brought its own
    }
    stack_t own{};
    own.ss_sp = gAltStack;
    own.ss_size = sizeof gAltStack;
    sigaltstack(&own, nullptr);
}

__attribute__((constructor)) void installReporter() {
    prepareZoneTable();
    loadUnwinder();
    useAltStack();
    for (const SignalEntry& entry : kSignals) {
        struct sigaction action {};
        action.sa_handler = handleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_ONSTACK;
        sigaction(entry.number, &action, nullptr);
    }
}

}  // namespace
}  // namespace sigtrace
