// Clients for the socket tests: a raw TCP connection that sends exactly the
// bytes a test wants, libcurl for HTTPS over HTTP/1.1 and HTTP/2, a raw TLS
// connection that speaks HTTP/2 frames, and a served App on 127.0.0.1.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "web/server.hpp"
#include "web/web.hpp"

namespace webtest {

using namespace std::chrono_literals;

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class RawConn {
  public:
    explicit RawConn(uint16_t port);
    ~RawConn();
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    bool Send(const std::string& bytes);
    // One answer; the body is read by Content-Length, or not at all when
    // `head` is set. Status 0 when the connection ended or timed out first.
    RawResponse Read(bool head = false, std::chrono::milliseconds timeout = 5s);
    // True when the peer closes (or resets) within the timeout.
    bool ClosedWithin(std::chrono::milliseconds timeout);
    // Bytes already received but not consumed by Read.
    const std::string& Pending() const { return buffer_; }
    uint16_t LocalPort() const { return localPort_; }

  private:
    bool fill(std::chrono::milliseconds timeout);

    int fd_ = -1;
    uint16_t localPort_ = 0;
    std::string buffer_;
};

struct CurlOptions {
    std::string method = "GET";
    std::string body{};
    std::vector<std::string> headers{};
    bool http2 = false;
    std::string caFile{};  // HTTPS: the test certificate
};

struct CurlResult {
    int code = -1;  // CURLcode
    long status = 0;
    long httpVersion = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
};

CurlResult Curl(const std::string& url, const CurlOptions& options = {});

// A self-signed certificate for 127.0.0.1 and its key, made with the
// openssl tool under dir.
struct TestCert {
    std::string cert;
    std::string key;
};
TestCert MakeTestCert(const std::string& dir);

// A TLS connection that negotiated "h2", for raw HTTP/2 frames.
class H2Conn {
  public:
    explicit H2Conn(uint16_t port);
    ~H2Conn();
    H2Conn(const H2Conn&) = delete;
    H2Conn& operator=(const H2Conn&) = delete;

    bool ok() const { return ssl_ != nullptr; }
    bool Send(const std::string& bytes);
    struct Frame {
        uint8_t type = 0;
        uint8_t flags = 0;
        uint32_t stream = 0;
        std::string payload;
    };
    // The next frame; type 0xff when the connection ended or timed out.
    Frame Next(std::chrono::milliseconds timeout = 5s);

    // Frame builders.
    static std::string Preface();  // client magic and an empty SETTINGS
    static std::string Build(uint8_t type, uint8_t flags, uint32_t stream,
                             const std::string& payload);
    // HPACK for GET https://127.0.0.1<path>, without Huffman coding.
    static std::string GetHeaderBlock(const std::string& path);
    // POST with a content-length.
    static std::string PostHeaderBlock(const std::string& path, size_t contentLength);
    static std::string RstStream(uint32_t stream, uint32_t code);

  private:
    bool fill(std::chrono::milliseconds timeout);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

// An App served on 127.0.0.1 (and, with a certificate, TLS on another
// port), stopped when the fixture goes.
class Served {
  public:
    Served(web::App& app, web::Limits limits = {}, const TestCert* cert = nullptr);
    ~Served();
    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    std::string url(const std::string& path) const;
    std::string tlsURL(const std::string& path) const;
    web::Server& server() { return *server_; }

  private:
    std::unique_ptr<web::Server> server_;
    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0;
};

}  // namespace webtest
