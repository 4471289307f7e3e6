/*
 * Serves the framed socket transport. Listen creates and binds the socket file, and Start runs the
 * accept loop on a detached thread. Each accepted connection gets its own detached thread that
 * reads frames, hands each body to Simulator::HandleFrame and writes the answer back framed. A
 * connection closes on end of input, a short read, an oversized length, a drop reply or a failed
 * send. The destructor shuts down the listening descriptor and removes the socket file.
 */
#include "socket_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "utils/fdio.hpp"

namespace fwsim {
namespace {

void serveFrames(int fd, Simulator& sim) {
    for (;;) {
        unsigned char head[4];
        if (!utils::ReadFull(fd, reinterpret_cast<char*>(head), sizeof head)) {
            break;
        }
        // Little-endian: the bytes 10 00 00 00 give a length of 16.
        uint32_t len = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                       uint32_t(head[3]) << 24;
        // Checked before the body buffer is allocated, so a bogus length cannot force a large
        // allocation.
        if (len > kMaxFrame) {
            break;  // a peer that sends this much is not speaking the protocol
        }
        std::string body(len, '\0');
        if (!utils::ReadFull(fd, body.data(), len)) {
            break;
        }
        FrameReply reply = sim.HandleFrame(body);
        if (reply.drop) {
            break;
        }
        std::string frame = EncodeFrame(reply.body);
        if (!utils::SendAll(fd, frame)) {
            break;
        }
    }
    ::close(fd);
}

}  // namespace

// Writes the length low byte first, e.g. a 300-byte body gets the prefix 2C 01 00 00.
std::string EncodeFrame(const std::string& body) {
    uint32_t len = static_cast<uint32_t>(body.size());
    std::string frame;
    for (int i = 0; i < 4; ++i) {
        frame += static_cast<char>((len >> (8 * i)) & 0xff);
    }
    return frame + body;
}

SocketServer::SocketServer(Simulator& sim, std::string path, int fd)
    : sim_(sim), path_(std::move(path)), fd_(fd) {}

SocketServer::~SocketServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::unlink(path_.c_str());
}

utils::Result<std::unique_ptr<SocketServer>> SocketServer::Listen(Simulator& sim,
                                                                  const std::string& path) {
    sockaddr_un addr{};
    // sun_path must also hold the terminating NUL, so the path must be shorter than the field.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        return utils::Fail("socket path empty or too long: " + path);
    }
    struct stat st {};
    // lstat does not follow symbolic links, so only an actual socket file is removed, never a link
    // or a regular file.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return utils::Fail("not replacing " + path + ": it is not a socket");
        }
        ::unlink(path.c_str());
    }
    // If socket fails, bind is skipped and the error branch reports errno from socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Only the owner may connect: the socket transport asks for no
    // credentials. Set here, before any other thread runs.
    mode_t old = ::umask(0177);
    int rc = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 64) != 0) {
        // errno is captured before close, which could overwrite it.
        std::string why = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return utils::Fail("cannot listen on " + path + ": " + why);
    }
    return std::unique_ptr<SocketServer>(new SocketServer(sim, path, fd));
}

void SocketServer::Start() {
    std::thread([this] { acceptLoop(); }).detach();
}

// Interrupted or aborted accepts are retried at once, resource shortages after a 100 ms pause, and
// any other error ends the loop and its thread.
void SocketServer::acceptLoop() {
    for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return;
        }
        std::thread([this, c] { serveFrames(c, sim_); }).detach();
    }
}

}  // namespace fwsim
