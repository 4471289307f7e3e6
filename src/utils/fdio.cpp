/*
 * Loops around write, send and read until the whole buffer is done. Both writers share writeLoop,
 * which resends the unwritten remainder after partial counts and retries calls interrupted by a
 * signal.
 */
#include "utils/fdio.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils {
namespace {

Error errnoError() {
    return Fail(std::strerror(errno));
}

template <class Op>
Status writeLoop(std::string_view data, Op op) {
    while (!data.empty()) {
        ssize_t n = op(data);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errnoError();
        }
        // A write that makes no progress fails instead of looping forever.
        if (n == 0) {
            return Fail("nothing written");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Status WriteAll(int fd, std::string_view data) {
    return writeLoop(data,
                     [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

Status SendAll(int fd, std::string_view data) {
    return writeLoop(data, [fd](std::string_view rest) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal.
        return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    });
}

Status ReadFull(int fd, char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::read(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errnoError();
        }
        // End of file before len bytes arrive is an error; the bytes already read stay in data.
        if (n == 0) {
            return Fail("unexpected EOF");
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace utils
