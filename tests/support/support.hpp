// Test helpers: the scratch device tree, and small canned peers that record
// exactly what the code under test sent.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// MIVRA_ROOT of this test binary, with switch/, tmp/, var/run/ and etc/
// created (emptied first).
std::string ScratchRoot();

// Writes text to path, creating it.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// Moves this process into a network namespace of its own with only the
// loopback interface up, so tests can use fixed ports (the firmware's 9080,
// 80, 443) without touching the machine's. Call before any thread starts.
// Returns false (with the reason) when the system does not allow it.
bool EnterPrivateNetwork(std::string* why = nullptr);

// A TCP connection to 127.0.0.1:port, or -1 when none can be made.
int ConnectLoopback(int port);

// Accepts connections on a listening socket and serves each on a thread of
// its own. Stop() (also on destruction) closes the listener, wakes the
// connection threads and joins them; descriptors are closed only then, so a
// number is never reused while it may still be shut down.
class ConnectionThreads {
  public:
    ConnectionThreads() = default;
    ~ConnectionThreads() { Stop(); }
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    void Start(int listenFd, std::function<void(int fd)> serve);
    void Stop();
    int accepted() const { return accepted_.load(); }

  private:
    void acceptLoop(int listenFd);

    int listenFd_ = -1;
    std::function<void(int fd)> serve_;
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// One HTTP/1.1 peer on 127.0.0.1 (port chosen by the system). Every request
// is recorded whole (head and body, bytes as received) and answered with the
// body that `answer` returns for it, status 200 unless `status` is set.
class CannedHttpServer {
  public:
    using Answer = std::function<std::string(const std::string& request)>;
    // port 0: any free port.
    explicit CannedHttpServer(Answer answer, int port = 0);
    ~CannedHttpServer();
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/json_rpc") const;
    std::vector<std::string> requests();
    // Head and body of a recorded request.
    static std::string Head(const std::string& request);
    static std::string Body(const std::string& request);
    int connectionsAccepted() const { return connections_.accepted(); }
    void setStatus(int status) { status_ = status; }

  private:
    void serveConnection(int fd);

    Answer answer_;
    int port_ = 0;
    std::atomic<int> status_{200};
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    ConnectionThreads connections_;
};

// A local stream socket peer speaking 4-byte little-endian length frames.
// Answers are written in pieces of `chunk` bytes with a pause between them.
class FrameServer {
  public:
    using Answer = std::function<std::string(const std::string& request)>;
    FrameServer(const std::string& path, Answer answer, size_t chunk = 0);
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    std::vector<std::string> requests();
    int connectionsAccepted() const { return connections_.accepted(); }

  private:
    void serveConnection(int fd);

    std::string path_;
    Answer answer_;
    size_t chunk_;
    std::mutex mu_;
    std::vector<std::string> requests_;
    ConnectionThreads connections_;
};

}  // namespace testsupport
