/*
 * Keeps the process log: records go to a file opened by Open, or to standard error before that,
 * and once the live file reaches kRotateBytes it is copied to one backup and started afresh. One
 * mutex in LogState guards both descriptors and the path, and Write holds it across the size test,
 * any rotation and the record's write, so records written through Write do not interleave. A
 * second, read-only descriptor serves only the size test; Close drops it, which stops rotation
 * while writes continue.
 */
#include "qlog/qlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "utils/fdio.hpp"
#include "utils/paths.hpp"

namespace qlog {
namespace {

// All log state lives here, under one lock: the size test, a rotation and
// the write of a record form one critical section.
struct LogState {
    std::mutex mu;
    std::string livePath;
    int writeFd = -1;  // -1: standard error
    int sizeFd = -1;   // -1: never rotate
};

LogState& state() {
    // Function-local static, so the state is built on first use and shared by every caller.
    static LogState s;
    return s;
}

std::string errnoText() {
    return std::strerror(errno);
}

// Messages about the log itself go to standard output, as the log cannot
// carry them.
void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// On success both descriptors are set. If only the second open fails, writeFd and livePath stay
// updated while a failure is returned, and rotation is off because sizeFd is -1.
utils::Status openLocked(LogState& s, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        say("Error: log OpenFile fail, path= " + path + "\n");
        return utils::Fail(errnoText());
    }
    s.writeFd = fd;
    s.livePath = path;
    s.sizeFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.sizeFd < 0) {
        say("Error: log Open fail, path= " + path + "\n");
        return utils::Fail(errnoText());
    }
    return {};
}

bool tooLarge(const LogState& s) {
    struct stat st {};
    if (s.sizeFd < 0 || fstat(s.sizeFd, &st) != 0) {
        return false;
    }
    // The test runs before each record is written: once the file holds 128000 bytes or more, the
    // next Write rotates first.
    return static_cast<int64_t>(st.st_size) >= kRotateBytes;
}

// Copies until end of file, retrying reads cut short by a signal; any read or write error ends the
// copy with false.
bool copyFile(int from, int to) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!utils::WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) {
            return false;
        }
    }
}

// One rotation. Every step runs even when an earlier one failed, so that the
// live file in volatile storage never keeps growing.
void backupFileLocked(LogState& s) {
    int src = ::open(s.livePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        say("Error: Couldn't open source file: " + errnoText());
    }
    const std::string backup = BackupPath();
    int dst = ::open(backup.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (dst < 0) {
        say("Error: Couldn't open dest file: " + errnoText());
    }
    // When either open failed, errno is set to EBADF, so the message carries that text.
    if (src < 0 || dst < 0 || !copyFile(src, dst)) {
        if (src < 0 || dst < 0) {
            errno = EBADF;
        }
        say("Error: Writing to output file failed: " + errnoText());
    }
    closeFd(src);
    // Removing the live file and reopening the path gives new records an empty file; the old
    // descriptors are closed only after the unlink.
    if (::unlink(s.livePath.c_str()) != 0) {
        say("Error: Failed removing original file: " + errnoText());
    }
    closeFd(s.sizeFd);
    closeFd(s.writeFd);
    (void)openLocked(s, s.livePath);
    closeFd(dst);
}

std::string stamp() {
    return detail::Stamp(std::time(nullptr));
}

}  // namespace

std::string detail::Stamp(int64_t secondsSinceEpoch) {
    auto when = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    // The stamp has 20 characters for four-digit years, well within the buffer; strftime returns 0
    // if it does not fit, giving an empty stamp.
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

std::string BackupPath() {
    return utils::DevicePath("/switch/mivraweb.log");
}

utils::Status Open(const std::string& path) {
    LogState& s = state();
    std::lock_guard lock(s.mu);
    // The old descriptors are kept aside so that a failed open leaves the previous destination
    // working.
    int oldWrite = s.writeFd;
    int oldSize = s.sizeFd;
    s.writeFd = -1;
    s.sizeFd = -1;
    utils::Status st = openLocked(s, path);
    if (s.writeFd < 0) {
        // The destination stays as it was.
        s.writeFd = oldWrite;
        s.sizeFd = oldSize;
        return st;
    }
    // A new file was opened, so the previous handles are closed even when the size handle failed.
    closeFd(oldWrite);
    closeFd(oldSize);
    return st;
}

void Close() {
    LogState& s = state();
    std::lock_guard lock(s.mu);
    closeFd(s.sizeFd);
}

void Write(std::string_view text) {
    // The stamp and record are built before the lock is taken, so the lock covers only the size
    // test, rotation and write.
    std::string record = stamp();
    record.append(text);
    if (record.back() != '\n') {
        record.push_back('\n');
    }
    LogState& s = state();
    std::lock_guard lock(s.mu);
    if (tooLarge(s)) {
        backupFileLocked(s);
    }
    // Write errors are ignored.
    int fd = s.writeFd >= 0 ? s.writeFd : STDERR_FILENO;
    (void)utils::WriteAll(fd, record);
}

void Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // vsnprintf consumes a va_list, so the length pass uses a copy and the second pass the
    // original.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A format error (negative n) or empty output yields empty text, so only the stamp is logged.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        // The size + 1 lets vsnprintf place its terminator in the string's own trailing null slot.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    Write(text);
}

}  // namespace qlog
