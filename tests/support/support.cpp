#include "support.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/fdio.hpp"
#include "utils/paths.hpp"

namespace testsupport {
namespace fs = std::filesystem;

std::string ScratchRoot() {
    const std::string& root = utils::RootPrefix();
    if (root.empty()) {
        throw std::runtime_error("MIVRA_ROOT is not set for this test");
    }
    fs::remove_all(root);
    for (const char* d : {"switch", "tmp", "var/run", "etc", "proc/net"}) {
        fs::create_directories(root + "/" + d);
    }
    return root;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

size_t contentLength(const std::string& head) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            return std::stoul(line.substr(15));
        }
    }
    return 0;
}

}  // namespace

bool EnterPrivateNetwork(std::string* why) {
    static bool entered = false;
    if (entered) {
        return true;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        if (why != nullptr) {
            *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        }
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (!up && why != nullptr) {
        *why = std::string("bringing lo up: ") + std::strerror(errno);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    entered = up;
    return up;
}

int ConnectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

CannedHttpServer::CannedHttpServer(Answer answer, int port) : answer_(std::move(answer)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("CannedHttpServer: cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    connections_.Start(fd, [this](int conn) { serveConnection(conn); });
}

CannedHttpServer::~CannedHttpServer() {
    stop_ = true;
    connections_.Stop();
}

std::string CannedHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> CannedHttpServer::requests() {
    std::lock_guard lock(mu_);
    return requests_;
}

std::string CannedHttpServer::Head(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 4);
}

std::string CannedHttpServer::Body(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

void CannedHttpServer::serveConnection(int fd) {
    std::string buf;
    char chunk[4096];
    while (!stop_) {
        size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            buf.append(chunk, static_cast<size_t>(n));
            continue;
        }
        std::string head = buf.substr(0, end + 4);
        size_t total = head.size() + contentLength(head);
        while (buf.size() < total) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return;
            }
            buf.append(chunk, static_cast<size_t>(n));
        }
        std::string request = buf.substr(0, total);
        buf.erase(0, total);
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        std::string body = answer_(request);
        std::string reply = "HTTP/1.1 " + std::to_string(status_.load()) +
                            " X\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!utils::SendAll(fd, reply)) {
            break;
        }
    }
    // The descriptor is closed by the destructor, so that it is never
    // reused while the destructor may still shut it down.
}

FrameServer::FrameServer(const std::string& path, Answer answer, size_t chunk)
    : path_(path), answer_(std::move(answer)), chunk_(chunk) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("FrameServer: cannot listen on " + path);
    }
    connections_.Start(fd, [this](int conn) { serveConnection(conn); });
}

FrameServer::~FrameServer() {
    connections_.Stop();
    ::unlink(path_.c_str());
}

std::vector<std::string> FrameServer::requests() {
    std::lock_guard lock(mu_);
    return requests_;
}

void FrameServer::serveConnection(int fd) {
    for (;;) {
        unsigned char head[4];
        if (!utils::ReadFull(fd, reinterpret_cast<char*>(head), 4)) {
            break;
        }
        uint32_t len =
            head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
        std::string request(len, '\0');
        if (!utils::ReadFull(fd, request.data(), len)) {
            break;
        }
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        std::string body = answer_(request);
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i) {
            frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
        }
        frame += body;
        size_t step = chunk_ == 0 ? frame.size() : chunk_;
        for (size_t off = 0; off < frame.size(); off += step) {
            (void)utils::SendAll(fd, std::string_view(frame).substr(off, step));
            if (chunk_ != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
}

void ConnectionThreads::Start(int listenFd, std::function<void(int fd)> serve) {
    listenFd_ = listenFd;
    serve_ = std::move(serve);
    acceptor_ = std::thread([this, listenFd] { acceptLoop(listenFd); });
}

void ConnectionThreads::acceptLoop(int listenFd) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        ++accepted_;
        std::lock_guard lock(mu_);
        connections_.push_back(fd);
        threads_.emplace_back([this, fd] { serve_(fd); });
    }
}

void ConnectionThreads::Stop() {
    if (listenFd_ < 0) {
        return;
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    {
        // Connection threads may wait for requests from clients that
        // outlive the server; waking them keeps the joins from hanging.
        std::lock_guard lock(mu_);
        for (int fd : connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& t : threads_) {
        t.join();
    }
    for (int fd : connections_) {
        ::close(fd);
    }
    connections_.clear();
    threads_.clear();
}

}  // namespace testsupport
