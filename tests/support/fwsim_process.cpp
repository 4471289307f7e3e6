#include "fwsim_process.hpp"

#include "child_process.hpp"
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "utils/base64.hpp"
#include "utils/fdio.hpp"

extern char** environ;

namespace testsupport {
namespace {

// kStartTimeout bounds the wait for the listening line; kStopTimeout bounds the graceful stop in
// the destructor.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(5);
const std::string kReadyPrefix = "fwsim listening on http://";

// Reads the child's first line of standard output.
std::string readLine(int fd, pid_t pid) {
    std::string line;
    // One deadline covers all reads, so each poll waits only for the time still left. Bytes after
    // the first newline are dropped.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // poll returns 0 on timeout and -1 on error; both throw the same error.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("fwsim (pid " + std::to_string(pid) +
                                     ") printed no listening line in time");
        }
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of 0 means the child closed its standard output, normally because it ended.
        if (n <= 0) {
            throw std::runtime_error("fwsim ended before it was listening; output: " + line);
        }
        line.append(buf, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

int portOf(const std::string& line) {
    if (line.rfind(kReadyPrefix, 0) != 0) {
        throw std::runtime_error("unexpected first line from fwsim: " + line);
    }
    size_t colon = line.rfind(':');
    size_t slash = line.find('/', colon);
    return std::stoi(line.substr(colon + 1, slash - colon - 1));
}

int connectTcp(int port) {
    int fd = ConnectLoopback(port);
    if (fd < 0) {
        throw std::runtime_error("cannot connect to fwsim on port " + std::to_string(port));
    }
    // A 60-second receive timeout makes a stalled recv return -1 rather than block forever.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void sendAll(int fd, const std::string& data) {
    if (auto st = utils::SendAll(fd, data); !st) {
        throw std::runtime_error("send to fwsim failed: " + st.error().message);
    }
}

std::string readAll(int fd) {
    std::string out;
    char buf[8192];
    ssize_t n;
    // An error or timeout ends the loop just like a close and returns what arrived so far.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Throws when the peer closes or fails before len bytes arrived.
void readExact(int fd, char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::recv(fd, data, len, 0);
        if (n <= 0) {
            throw std::runtime_error("fwsim closed the socket");
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

FwsimProcess::FwsimProcess(FwsimOptions options) : options_(std::move(options)) {
    const char* bin = std::getenv("FWSIM_BIN");
    if (bin == nullptr || *bin == '\0') {
        throw std::runtime_error("FWSIM_BIN is not set for this test");
    }
    std::vector<std::string> argv = {bin,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--admin-user",
                                     options_.adminUser,
                                     "--admin-password",
                                     options_.adminPassword};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    std::vector<std::string> envp = MergedEnvironment(options_.env);
    int out[2];
    // Both ends are close-on-exec. The dup2 copy on descriptor 1 in the child is not, so only
    // standard output survives exec.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    auto args = ExecArray(argv);
    auto env = ExecArray(envp);
    int rc = posix_spawn(&pid_, bin, &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdoutFd_ = out[0];
    if (rc != 0) {
        ::close(stdoutFd_);
        throw std::runtime_error(std::string("cannot start fwsim: ") + std::strerror(rc));
    }
    try {
        // The destructor does not run when the constructor throws, so the child is killed and
        // reaped and the pipe closed here before rethrowing.
        port_ = portOf(readLine(stdoutFd_, pid_));
    } catch (...) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(stdoutFd_);
        throw;
    }
}

FwsimProcess::~FwsimProcess() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    // waitpid returns 0 while the child runs; the pid or -1 ends the loop.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(stdoutFd_);
}

std::string FwsimProcess::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FwsimProcess::urlWithUser(const std::string& user, const std::string& password,
                                      const std::string& path) const {
    // User and password are inserted as given, without escaping.
    return "http://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_) + path;
}

std::string FwsimProcess::BasicAuth(const std::string& user, const std::string& password) {
    return "Basic " + utils::Base64Encode(user + ":" + password);
}

HttpAnswer FwsimProcess::Http(
    const std::string& method, const std::string& target, const std::string& body,
    const std::string& authorization,
    const std::vector<std::pair<std::string, std::string>>& headers) const {
    // Connection: close makes the end of the stream the end of the answer, which is what readAll
    // depends on. Content-Length is always sent, even 0.
    std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!authorization.empty()) {
        request += "Authorization: " + authorization + "\r\n";
    }
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n" + body;
    int fd = connectTcp(port_);
    std::string raw;
    try {
        sendAll(fd, request);
        raw = readAll(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    HttpAnswer a;
    // The status comes from bytes 9 to 11, e.g. "HTTP/1.1 200 OK" gives 200. headers keeps the
    // CRLF of the last header line. body is everything after the blank line, not decoded.
    size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
        return a;  // status 0: the connection closed without an answer
    }
    a.status = std::stoi(raw.substr(9, 3));
    a.headers = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    return a;
}

nlohmann::json FwsimProcess::Call(const std::string& method, const nlohmann::json& params) const {
    // The id is always 1; each call uses a connection of its own.
    nlohmann::json request = {{"method", method}, {"id", 1}, {"params", params}};
    HttpAnswer a = Http("POST", "/json_rpc", request.dump(),
                        BasicAuth(options_.adminUser, options_.adminPassword));
    // With exceptions off, invalid JSON yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
    if (a.status != 200 || j.is_discarded()) {
        throw std::runtime_error("fwsim answered " + std::to_string(a.status) + ": " + a.body);
    }
    return j;
}

nlohmann::json FwsimProcess::Control(const std::string& method,
                                     const nlohmann::json& params) const {
    nlohmann::json answer = Call(method, params);
    // operator[] on a non-const object inserts null for a missing key, so an answer with no
    // "error" member counts as success.
    if (!answer["error"].is_null()) {
        throw std::runtime_error(method + " failed: " + answer["error"].dump());
    }
    // A missing "result" is returned as null.
    return answer["result"];
}

std::string FrameExchange(const std::string& socketPath, const std::string& body) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path longer than sun_path minus one is cut short; the zeroed addr keeps it terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to " + socketPath);
    }
    // The length goes first as 4 bytes, low byte first: a 300-byte body (0x12C) gives 2C 01 00 00.
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    }
    std::string answer;
    try {
        sendAll(fd, frame + body);
        unsigned char head[4];
        readExact(fd, reinterpret_cast<char*>(head), 4);
        // The answer length is decoded in the same byte order.
        uint32_t len = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                       uint32_t(head[3]) << 24;
        // A length of 0 gives an empty answer, and readExact returns at once.
        answer.resize(len);
        readExact(fd, answer.data(), len);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return answer;
}

}  // namespace testsupport
