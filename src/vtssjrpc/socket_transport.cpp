/*
 * Speaks the firmware's framed protocol over a Unix stream socket: each message is a 4-byte
 * little-endian length followed by that many bytes. Connect opens the socket and bounds its reads
 * and writes in time. Exchange writes one request frame and reads one answer frame while holding
 * the transport mutex, so concurrent callers cannot interleave frames on the shared descriptor.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "utils/fdio.hpp"
#include "vtssjrpc/transport.hpp"

namespace vtssjrpc {
namespace {

utils::Error errnoError(const char* op) {
    return utils::Fail(std::string(op) + ": " + std::strerror(errno));
}

utils::Status writeAll(int fd, std::string_view data) {
    if (auto st = utils::SendAll(fd, data); !st) {
        return utils::Fail("write: " + st.error().message);
    }
    return {};
}

// Reads exactly len bytes, however the peer splits them.
utils::Status readFull(int fd, char* data, size_t len) {
    if (auto st = utils::ReadFull(fd, data, len); !st) {
        return utils::Fail("read: " + st.error().message);
    }
    return {};
}

// Little-endian: a length of 300 (0x12C) is written as bytes 2C 01 00 00.
void putLength(char* out, uint32_t len) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    }
}

uint32_t getLength(const char* in) {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) {
        // The unsigned char cast keeps bytes of 0x80 and above from sign-extending where char is
        // signed.
        len |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    return len;
}

void setTimeouts(int fd) {
    timeval tv{};
    // Only whole seconds are set, so 120000 ms gives 120 s.
    tv.tv_sec = kExchangeTimeoutMs / 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

SocketTransport::~SocketTransport() {
    ::close(fd_);
}

utils::Result<std::unique_ptr<SocketTransport>> SocketTransport::Connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs one byte left for the terminating NUL, which the zeroed address already
    // holds.
    if (path.size() >= sizeof addr.sun_path) {
        return utils::Fail("dial unix " + path + ": path too long");
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errnoError("socket");
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The message is built before close, so errno still describes the failed connect.
        auto err = utils::Fail("dial unix " + path + ": " + std::strerror(errno));
        ::close(fd);
        return err;
    }
    setTimeouts(fd);
    return std::make_unique<SocketTransport>(fd);
}

utils::Result<std::string> SocketTransport::Exchange(std::string_view request) {
    // The frame head carries a 32-bit length; in_range stays warning-free where
    // size_t is itself 32 bits wide.
    if (!std::in_range<uint32_t>(request.size())) {
        return utils::Fail("request too large");
    }
    // Held from the first write to the last read so each answer pairs with its own request.
    std::lock_guard lock(mu_);
    char head[4];
    putLength(head, static_cast<uint32_t>(request.size()));
    if (auto st = writeAll(fd_, std::string_view(head, 4)); !st) {
        return st.error();
    }
    if (auto st = writeAll(fd_, request); !st) {
        return st.error();
    }
    if (auto st = readFull(fd_, head, 4); !st) {
        return st.error();
    }
    uint32_t length = getLength(head);
    // Checked before the string is allocated, so a corrupt head cannot request gigabytes.
    if (length > kMaxFrameBytes) {
        return utils::Fail("read: answer frame of " + std::to_string(length) +
                           " bytes is too large");
    }
    std::string answer(length, '\0');
    if (auto st = readFull(fd_, answer.data(), answer.size()); !st) {
        return st.error();
    }
    return answer;
}

}  // namespace vtssjrpc
