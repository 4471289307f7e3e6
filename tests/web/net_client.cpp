/*
 * Test-side network clients for a running web::Server. RawConn speaks plain HTTP/1.1 over a
 * loopback socket, and Curl drives libcurl for whole requests over HTTP/1.1 or HTTP/2 with TLS.
 * H2Conn opens a TLS connection that must negotiate h2 by ALPN, then exchanges hand-built HTTP/2
 * frames. Both raw connections keep received bytes in buffer_ and refill it through fill under a
 * deadline, so leftover bytes from one read serve the next. Served runs a server on ephemeral
 * loopback ports for a test's lifetime, and MakeTestCert shells out to openssl for a short-lived
 * certificate.
 */
#include "net_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support.hpp"

namespace webtest {

namespace {

// Throws instead of returning a negative descriptor, so the connection classes always hold a
// connected fd once constructed.
int connectLoopback(uint16_t port) {
    int fd = testsupport::ConnectLoopback(port);
    if (fd < 0) {
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

// True when poll reports the socket ready within timeout, which includes end of stream; a timeout
// or poll error gives false.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Lowercases byte by byte so header names can serve as case-insensitive map keys.
std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Expects the head up to and including the last header's CRLF, so every header line ends in CRLF.
// The status is the number after the first space of the status line. Each header is stored under
// its lowercased name with leading spaces trimmed from the value. A repeated header keeps only its
// last value, and a line without a colon is skipped.
void parseHead(const std::string& head, RawResponse& out) {
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    out.status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        out.headers[lower(line.substr(0, colon))] = value;
    }
}

}  // namespace

// Records the ephemeral local port chosen for this socket.
RawConn::RawConn(uint16_t port) : fd_(connectLoopback(port)) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    localPort_ = ntohs(local.sin_port);
}

RawConn::~RawConn() {
    ::close(fd_);
}

// Loops because send may take fewer bytes than offered; MSG_NOSIGNAL turns writing to a closed
// peer into a false return instead of SIGPIPE.
bool RawConn::Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Appends at most one recv's worth to buffer_; false means timeout, close or error, and callers
// then give up.
bool RawConn::fill(std::chrono::milliseconds timeout) {
    if (!readable(fd_, timeout)) {
        return false;
    }
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

// Reads one response. It waits for the blank line that ends the head and parses it. Unless head is
// set, for answers to HEAD, it then waits for Content-Length body bytes. All waits share one
// deadline. On timeout or close a default RawResponse is returned and received bytes stay in
// buffer_. Bytes past this response are also kept for the next call.
RawResponse RawConn::Read(bool head, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    RawResponse out;
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(left())) {
            return out;
        }
    }
    RawResponse parsed;
    // headEnd + 2 keeps the final header's CRLF so parseHead sees it terminated; the erase then
    // drops the head and the blank line.
    parseHead(buffer_.substr(0, headEnd + 2), parsed);
    buffer_.erase(0, headEnd + 4);
    size_t length = 0;
    // Without Content-Length, or for a HEAD answer, the body is taken as empty.
    if (!head && parsed.headers.count("content-length")) {
        length = std::stoul(parsed.headers["content-length"]);
    }
    while (buffer_.size() < length) {
        if (!fill(left())) {
            return out;
        }
    }
    parsed.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return parsed;
}

// True only if the peer closes or the socket fails before the deadline; data arriving meanwhile is
// buffered, not taken as a close.
bool RawConn::ClosedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, left)) {
            return false;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return true;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

namespace {

// libcurl write callback appending body bytes to the std::string given as WRITEDATA; returning the
// full count tells libcurl every byte was taken.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl header callback, called once per header line, including the status line and the closing
// blank line, which have no colon and are skipped. Names are lowercased, values lose leading
// spaces and trailing CR/LF, and the last value wins.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(user))[lower(line.substr(0, colon))] =
            value;
    }
    return size * count;
}

}  // namespace

// Runs one blocking request on a fresh easy handle. The method is sent verbatim, and HEAD also
// sets NOBODY so curl does not wait for a body. A POST always gets POSTFIELDS, even when empty.
// Proxies are bypassed for every host, and the transfer is capped at 20 seconds.
// WEBTEST_CURL_VERBOSE turns on libcurl tracing. The curl code, status and negotiated version are
// returned as is, so a transport failure shows in code.
CurlResult Curl(const std::string& url, const CurlOptions& options) {
    CurlResult result;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& header : options.headers) {
        headers = curl_slist_append(headers, header.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    if (options.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    if (!options.body.empty() || options.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // CURL_HTTP_VERSION_2TLS asks for HTTP/2 only over TLS, so a plain http URL still uses
    // HTTP/1.1.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!options.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (std::getenv("WEBTEST_CURL_VERBOSE")) {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &result.httpVersion);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

// Writes a self-signed EC key and certificate into dir, valid for one day. Subject and
// subjectAltName are the loopback IP, so curl can verify the server when given the cert as caFile.
// openssl's stderr is discarded, and a non-zero exit throws.
TestCert MakeTestCert(const std::string& dir) {
    TestCert cert{dir + "/cert.pem", dir + "/key.pem"};
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        cert.key + " -out " + cert.cert + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl could not make a test certificate");
    }
    return cert;
}

// Connects, then performs a TLS handshake offering only h2 by ALPN, with no certificate check
// configured. If the handshake fails or the server selects anything else, ssl_ is freed and left
// null, and Send and fill must not be used.
H2Conn::H2Conn(uint16_t port) : fd_(connectLoopback(port)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // ALPN protocol list in wire format, each name preceded by its length byte.
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    if (SSL_connect(ssl_) == 1) {
        SSL_get0_alpn_selected(ssl_, &selected, &length);
    }
    if (std::string(reinterpret_cast<const char*>(selected), length) != "h2") {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

H2Conn::~H2Conn() {
    if (ssl_) {
        SSL_free(ssl_);
    }
    SSL_CTX_free(ctx_);
    ::close(fd_);
}

// One SSL_write; true only if every byte went out in that call.
bool H2Conn::Send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

// SSL_pending is checked first because decrypted bytes may already wait inside the SSL object,
// where poll on the socket cannot see them.
bool H2Conn::fill(std::chrono::milliseconds timeout) {
    if (SSL_pending(ssl_) == 0 && !readable(fd_, timeout)) {
        return false;
    }
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

// Returns the next complete frame from buffer_, reading more until the deadline. The 9-byte header
// gives a 24-bit length, type, flags and a stream id with the reserved top bit masked off. On
// timeout or close the frame keeps type 0xff as a marker and buffered bytes stay for a later call.
H2Conn::Frame H2Conn::Next(std::chrono::milliseconds timeout) {
    Frame frame;
    frame.type = 0xff;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto need = [&](size_t bytes) {
        while (buffer_.size() < bytes) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(left)) {
                return false;
            }
        }
        return true;
    };
    if (!need(9)) {
        return frame;
    }
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buffer_[i])); };
    uint32_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (!need(9 + length)) {
        return frame;
    }
    frame.type = static_cast<uint8_t>(byte(3));
    frame.flags = static_cast<uint8_t>(byte(4));
    frame.stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
    frame.payload = buffer_.substr(9, length);
    buffer_.erase(0, 9 + length);
    return frame;
}

// Serializes the frame header in network byte order: 24-bit payload length, type, flags, then the
// stream id with the reserved top bit cleared; the payload follows unchanged.
std::string H2Conn::Build(uint8_t type, uint8_t flags, uint32_t stream,
                          const std::string& payload) {
    std::string out;
    size_t length = payload.size();
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += static_cast<char>((stream >> 24) & 0x7f);
    out += static_cast<char>((stream >> 16) & 0xff);
    out += static_cast<char>((stream >> 8) & 0xff);
    out += static_cast<char>(stream & 0xff);
    return out + payload;
}

// The client connection preface followed by an empty SETTINGS frame (type 4 on stream 0), which
// must be the first bytes sent after the handshake.
std::string H2Conn::Preface() {
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Build(0x4, 0, 0, "");
}

std::string H2Conn::GetHeaderBlock(const std::string& path) {
    // Static table: 2 = :method GET, 7 = :scheme https; 4 = :path (name only),
    // 1 = :authority (name only); literals without indexing.
    std::string block = "\x82\x87";
    // Each literal is the name's index byte, a one-byte length without the Huffman bit, then the
    // raw value.
    auto literal = [&block](char nameIndex, const std::string& value) {
        block += nameIndex;
        block += static_cast<char>(value.size());  // short values only
        block += value;
    };
    literal('\x04', path);
    literal('\x01', "127.0.0.1");
    return block;
}

std::string H2Conn::PostHeaderBlock(const std::string& path, size_t contentLength) {
    // 3 = :method POST; content-length is static entry 28, whose index
    // needs a second byte after the 4-bit prefix (15 + 13).
    std::string block = GetHeaderBlock(path);
    // Swapping only the first byte turns the GET block into POST; the rest of GetHeaderBlock is
    // reused.
    block[0] = '\x83';
    std::string length = std::to_string(contentLength);
    block += "\x0f\x0d";
    block += static_cast<char>(length.size());
    block += length;
    return block;
}

// RST_STREAM frame (type 3) whose payload is the 32-bit error code, big-endian.
std::string H2Conn::RstStream(uint32_t stream, uint32_t code) {
    std::string payload;
    for (int shift = 24; shift >= 0; shift -= 8) {
        payload += static_cast<char>((code >> shift) & 0xff);
    }
    return Build(0x3, 0, stream, payload);
}

// Listens on port 0 so the OS picks free ports. Port is read right after each Listen, since it
// reports the most recent listener. The TLS listener is added only when a certificate is given,
// and Start runs last, after every listener exists. Any failure throws.
Served::Served(web::App& app, web::Limits limits, const TestCert* cert)
    : server_(std::make_unique<web::Server>(app, limits)) {
    if (!server_->Listen("127.0.0.1:0")) {
        throw std::runtime_error("cannot listen");
    }
    port_ = server_->Port();
    if (cert) {
        utils::Status tls = server_->ListenTLS("127.0.0.1:0", cert->cert, cert->key);
        if (!tls) {
            throw std::runtime_error(tls.error().message);
        }
        tlsPort_ = server_->Port();
    }
    server_->Start();
}

// Stops the server before the unique_ptr destroys it.
Served::~Served() {
    server_->Stop();
}

std::string Served::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// tlsPort_ is set only when the constructor received a certificate.
std::string Served::tlsURL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
}

}  // namespace webtest
