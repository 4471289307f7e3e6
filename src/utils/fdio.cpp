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

}  // namespace

Status WriteAll(int fd, std::string_view data) {
    bool socket = true;
    while (!data.empty()) {
        ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                           : ::write(fd, data.data(), data.size());
        if (n < 0 && errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errnoError();
        }
        if (n == 0) {
            return Fail("nothing written");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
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
        if (n == 0) {
            return Fail("unexpected EOF");
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace utils
