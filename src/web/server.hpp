// Serving an App over plain HTTP/1.1 and over TLS with HTTP/2 offered by
// ALPN beside HTTP/1.1. Network I/O runs on an event loop; requests run on a
// bounded pool of worker threads, so a slow handler never stalls other
// connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/result.hpp"
#include "web/web.hpp"

namespace web {

struct Limits {
    std::chrono::milliseconds headerTimeout{10000};  // to read a request head
    std::chrono::milliseconds idleTimeout{60000};    // keep-alive wait
    std::chrono::milliseconds bodyTimeout{300000};   // to read a whole body
    uint32_t headerBytes = 16 * 1024;                // request line and fields
    uint32_t workerThreads = 8;
    uint32_t h2MaxConcurrentStreams = 32;
    uint32_t h2MaxHeaderListBytes = 16 * 1024;
    // Open connections; at the bound, accepting pauses until one closes.
    uint32_t maxConnections = 256;
};

class Server {
  public:
    Server(App& app, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds "host:port" (empty host: all interfaces; port 0: any). Listen
    // and ListenTLS are called before Run or Start.
    utils::Status Listen(const std::string& address);
    // As Listen, serving TLS from PEM certificate and key files.
    utils::Status ListenTLS(const std::string& address, const std::string& certFile,
                            const std::string& keyFile);
    // The port bound by the last Listen or ListenTLS.
    uint16_t Port() const;
    // Serves until a listener fails (returns the failure) or Stop is called
    // (returns success).
    utils::Status Run();
    // Starts serving on a thread of its own (tests).
    void Start();
    // Closes listeners and connections, waits for running handlers, ends
    // Run. Final: the server does not serve again.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
