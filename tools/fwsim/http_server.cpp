// The only translation unit that includes Beast.
#include "http_server.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>

namespace fwsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Beyond this many open connections new ones are closed at once, so a
// misbehaving client cannot exhaust the simulator's threads.
constexpr int kMaxConnections = 512;
// The largest request header accepted. Beyond it the client gets 431 and the connection closes.
constexpr size_t kHeaderLimit = 16 * 1024;

// Drops the query string, so "/a?x=1" gives "/a" for the body-limit lookup.
std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Copies the parsed Beast request into the simulator's own type, keeping headers in arrival order
// along with any duplicates.
HttpRequest toRequest(const http::request<http::string_body>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    return r;
}

// Reply headers are set after Server and Content-Type, so a reply can replace either.
// prepare_payload sets Content-Length from the moved body.
http::response<http::string_body> toResponse(HttpReply& reply, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::server, "fwsim");
    res.set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) {
        res.set(name, value);
    }
    res.keep_alive(keepAlive);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    return res;
}

// Sent just before the connection closes. A write error is ignored because nothing more is done
// with the socket.
void answerPlain(tcp::socket& sock, http::status status, const char* text, unsigned version) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = text;
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
}

// Reads one request; false when the connection is to be closed.
bool readRequest(tcp::socket& sock, beast::flat_buffer& buffer,
                 http::request_parser<http::string_body>& parser) {
    beast::error_code ec;
    // The header is read on its own first, so the body limit can be chosen from the path before
    // any body byte arrives.
    parser.header_limit(kHeaderLimit);
    http::read_header(sock, buffer, parser, ec);
    if (ec) {
        if (ec == http::error::header_limit) {
            // The header could not be parsed, so its HTTP version is unknown and 1.1 is used
            // instead.
            answerPlain(sock, http::status::request_header_fields_too_large, "431\n", 11);
        }
        return false;
    }
    const auto& head = parser.get();
    parser.body_limit(BodyLimit(pathOf(head.target())));
    // A client that sent Expect: 100-continue waits for this interim answer before sending the
    // body.
    if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        http::write(sock, cont, ec);
    }
    http::read(sock, buffer, parser, ec);
    if (ec == http::error::body_limit) {
        answerPlain(sock, http::status::payload_too_large, "413 Payload Too Large\n",
                    head.version());
    }
    // Any read error, including a peer that closes between requests, ends the connection.
    return !ec;
}

void serveConnection(tcp::socket sock, Simulator& sim) {
    beast::flat_buffer buffer;
    for (;;) {
        // A parser reads only one message, so each request gets a new one. The buffer is kept
        // because it may already hold bytes of the next request.
        http::request_parser<http::string_body> parser;
        if (!readRequest(sock, buffer, parser)) {
            break;
        }
        auto req = parser.release();
        HttpReply reply = sim.HandleHttp(toRequest(req));
        // A dropped reply closes the connection without sending anything.
        if (reply.drop) {
            break;
        }
        auto res = toResponse(reply, req.version(), req.keep_alive());
        beast::error_code ec;
        http::write(sock, res, ec);
        // Keep-alive follows the request: an HTTP/1.0 client without keep-alive, or one that asked
        // to close, ends the loop after this answer.
        if (ec || !res.keep_alive()) {
            break;
        }
    }
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

// Holds everything that uses Beast types. open counts live connection threads and is shared
// between acceptLoop and those threads.
struct HttpServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    Simulator* sim = nullptr;
    std::thread acceptThread;
    std::atomic<int> open{0};

    void acceptLoop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket sock{ioc};
            acceptor.accept(sock, ec);
            if (ec) {
                // Once the destructor closes the acceptor, accept fails and the loop ends. Any
                // other error is retried after a pause.
                if (!acceptor.is_open()) {
                    return;
                }
                // Out of descriptors: give open connections time to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // Only this thread checks and increments the count, and connection threads only
            // decrement it, so it never goes above kMaxConnections.
            if (open.load() >= kMaxConnections) {
                sock.close(ec);
                continue;
            }
            ++open;
            // Each connection gets a detached thread that owns its socket and decrements open when
            // the connection ends.
            std::thread([this, s = std::move(sock)]() mutable {
                serveConnection(std::move(s), *sim);
                --open;
            }).detach();
        }
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    beast::error_code ec;
    // Closing the acceptor makes the blocked accept return with an error. The thread is detached
    // rather than joined, so destruction does not wait for it.
    impl_->acceptor.close(ec);
    if (impl_->acceptThread.joinable()) {
        impl_->acceptThread.detach();
    }
}

utils::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(Simulator& sim,
                                                              const std::string& host,
                                                              uint16_t port) {
    auto impl = std::make_unique<Impl>();
    impl->sim = &sim;
    beast::error_code ec;
    // Only literal IPv4 or IPv6 addresses are accepted; no name lookup is done.
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return utils::Fail("not an IP address: " + host);
    }
    tcp::endpoint endpoint{address, port};
    impl->acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the previous one succeeded, and a single message reports whichever
    // step failed.
    if (!ec) {
        impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        impl->acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return utils::Fail("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                           ec.message());
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const {
    // Reads the bound endpoint, so after Listen with port 0 it returns the port the system chose.
    return impl_->acceptor.local_endpoint().port();
}

void HttpServer::Start() {
    // Called after Listen, which set the sim pointer that acceptLoop hands to each connection.
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

}  // namespace fwsim
