// Requests per second for a trivial handler over HTTP/1.1 keep-alive on
// loopback. Server and clients share this process (and the machine's cores),
// so the figure is a floor for the server alone.
//
//   http_bench [connections=4] [seconds=5] [workers=8]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "web/server.hpp"
#include "web/web.hpp"

namespace {

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    // TCP_NODELAY sends each small request at once instead of holding it back for an outstanding
    // acknowledgement, which would add delay to every round trip.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends one request at a time and reads its whole answer (the answer's
// size is fixed, so counting bytes is enough).
void client(uint16_t port, const std::atomic<bool>& stop, std::atomic<long>& done,
            size_t answerSize) {
    int fd = connectTo(port);
    const std::string request = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
    char buf[4096];
    // The stop flag is checked only between requests, so each client finishes its current
    // exchange. A request is counted only after its whole answer has been read.
    while (!stop) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
            break;
        }
        size_t got = 0;
        // Only one request is outstanding, so reaching answerSize bytes marks the end of exactly
        // one answer.
        while (got < answerSize) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A closed or failed connection ends this client quietly. Requests it already
            // completed stay counted in done.
            if (n <= 0) {
                ::close(fd);
                return;
            }
            got += static_cast<size_t>(n);
        }
        ++done;
    }
    ::close(fd);
}

// Reads until "pong" appears. The handler's body ends the answer, so the length returned covers
// the headers plus the 4 body bytes.
size_t measureAnswerSize(uint16_t port) {
    int fd = connectTo(port);
    const std::string request = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    std::string answer;
    char buf[4096];
    while (answer.find("pong") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer.size();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number. Zero connections runs no clients and reports 0
    // requests.
    int connections = argc > 1 ? std::atoi(argv[1]) : 4;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    uint32_t workers = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 8;

    web::App app;
    app.Add("GET", "/ping", [](web::Context& ctx) -> utils::Status {
        ctx.String(200, "pong");
        return {};
    });
    web::Server server(app, web::Limits{.workerThreads = workers});
    if (!server.Listen("127.0.0.1:0")) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    server.Start();
    // The answer size is measured once, before any client starts, and every client uses it to find
    // where each answer ends.
    size_t answerSize = measureAnswerSize(server.Port());

    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> clients;
    // The elapsed time includes starting and joining the threads. For example, 50000 requests over
    // 5.0 s gives rps = 10000.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back(client, server.Port(), std::cref(stop), std::ref(done), answerSize);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : clients) {
        t.join();
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The server stops only after every client has been joined, so no client sees the server close
    // while the run is still being measured.
    server.Stop();
    std::printf("connections=%d workers=%u seconds=%.1f requests=%ld rps=%.0f\n", connections,
                workers, elapsed, done.load(), static_cast<double>(done.load()) / elapsed);
    return 0;
}
