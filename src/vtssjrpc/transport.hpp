// The two firmware transports. Internal to the package.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "utils/result.hpp"
#include "vtssjrpc/vtssjrpc.hpp"

namespace vtssjrpc {

// Time-outs: connecting to the firmware is bounded tightly, a whole exchange
// generously, since some firmware operations (configuration copy, image
// upload) take many seconds.
inline constexpr long kConnectTimeoutMs = 5000;
inline constexpr long kExchangeTimeoutMs = 120000;
inline constexpr long kMaxIdlePerHost = 1024;
// Bound on a socket answer frame, so a corrupt length cannot exhaust memory.
inline constexpr uint32_t kMaxFrameBytes = 64u << 20;

struct HTTPExchange {
    const char* method = "POST";
    std::string url;
    std::string_view body;
    // Headers sent in addition to the credentials.
    Headers headers;
    // When set, the header set is exactly `headers` plus the credentials:
    // the client adds nothing of its own beyond what HTTP/1.1 requires.
    bool exactHeaders = false;
    // False: close the connection after this exchange.
    bool keepConnection = true;
};

// HTTP through libcurl; connections are pooled process-wide and reused by
// every thread and every client.
class HTTPTransport {
  public:
    explicit HTTPTransport(std::string_view identity);
    utils::Result<std::string> Do(const HTTPExchange& ex) const;

  private:
    std::string authHeader_;
};

// A connected local stream socket; one exchange at a time.
class SocketTransport {
  public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    ~SocketTransport();
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    static utils::Result<std::unique_ptr<SocketTransport>> Connect(const std::string& path);
    utils::Result<std::string> Exchange(std::string_view request);

  private:
    std::mutex mu_;
    int fd_;
};

}  // namespace vtssjrpc
