// Output of the signal handler. Text is gathered in a small buffer that lives
// in the writer (on the handler's stack) and handed to write(2) when full or
// when flushed: no stdio, no allocation, nothing that takes a lock.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

namespace sigtrace {

class FdWriter {
  public:
    explicit FdWriter(int fd) : fd_(fd) {}
    FdWriter(const FdWriter&) = delete;
    FdWriter& operator=(const FdWriter&) = delete;

    FdWriter& text(const char* s) {
        while (*s != '\0') {
            put(*s++);
        }
        return *this;
    }

    FdWriter& text(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            put(s[i]);
        }
        return *this;
    }

    FdWriter& decimal(int64_t value) {
        // Negated as unsigned so that the most negative value survives.
        uint64_t magnitude = static_cast<uint64_t>(value);
        if (value < 0) {
            put('-');
            magnitude = 0 - magnitude;
        }
        return digits(magnitude, 10, 1);
    }

    // Zero-filled to at least `width` digits, like %02d for width 2.
    FdWriter& padded(uint64_t value, int width) { return digits(value, 10, width); }

    FdWriter& hex(uint64_t value) { return digits(value, 16, 1); }

    // Hands everything gathered so far to the descriptor. Write errors are
    // dropped: there is nowhere left to report them.
    void flush() {
        size_t done = 0;
        while (done < used_) {
            ssize_t n = ::write(fd_, buf_ + done, used_ - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        used_ = 0;
    }

  private:
    void put(char c) {
        if (used_ == sizeof buf_) {
            flush();
        }
        buf_[used_++] = c;
    }

    FdWriter& digits(uint64_t value, unsigned base, int width) {
        char reversed[24];
        int count = 0;
        do {
            reversed[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        for (int i = count; i < width; ++i) {
            put('0');
        }
        while (count > 0) {
            put(reversed[--count]);
        }
        return *this;
    }

    int fd_;
    size_t used_ = 0;
    char buf_[512];
};

}  // namespace sigtrace
