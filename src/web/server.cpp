// Listeners, the event loop and the worker pool. One thread runs the event
// loop (all socket I/O, TLS included); requests run on the workers.
#include "web/server.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <future>
#include <thread>

#include "web/exchange.hpp"
#include "web/transport.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace detail {

// With no body, this returns an empty string at once. Otherwise it posts start to the event loop
// and blocks the calling worker on the future until the done callback fulfils it, waiting at most
// patience_. The promise is shared, so a callback that fires after the wait has ended still has a
// live target.
utils::Result<std::string> LoopBodyReader::ReadAll(uint64_t limit) {
    if (!hasBody_) {
        return std::string();
    }
    auto promise = std::make_shared<std::promise<utils::Result<std::string>>>();
    auto body = promise->get_future();
    // start_ is copied into the posted task, so the task does not depend on this reader still
    // existing when it runs.
    asio::post(executor_, [start = start_, limit, promise] {
        start(limit, [promise](utils::Result<std::string> result) {
            promise->set_value(std::move(result));
        });
    });
    return AwaitBody(body, patience_);
}

// The registry holds weak pointers keyed by raw address, so tracking never keeps a connection
// alive.
void ServeEnv::Track(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mu_);
    live_[conn.get()] = conn;
}

// The callback runs after the lock is released, so it may itself call Count or Live, which take
// mu_, without deadlocking.
void ServeEnv::Untrack(Connection* conn) {
    {
        std::lock_guard lock(mu_);
        live_.erase(conn);
    }
    if (onConnectionGone) {
        onConnectionGone();
    }
}

size_t ServeEnv::Count() {
    std::lock_guard lock(mu_);
    return live_.size();
}

// Connections already destroyed but not yet untracked fail to lock and are skipped. The returned
// shared pointers keep the rest alive while the caller closes them.
std::vector<std::shared_ptr<Connection>> ServeEnv::Live() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [raw, weak] : live_) {
        if (auto conn = weak.lock()) {
            out.push_back(std::move(conn));
        }
    }
    return out;
}

// If the peer can no longer be read, for example because the socket is already disconnected, the
// request keeps its previous peer fields.
void SetPeer(Request& req, const tcp::socket& socket) {
    boost::system::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) {
        return;
    }
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    req.remoteAddr = address.to_string();
    req.remotePort = peer.port();
}

}  // namespace detail

namespace {

// The server's preference comes first: HTTP/2, then HTTP/1.1.
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// This is the pause before accepting again after an error that temporaryAcceptError counts as
// passing.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// SSL_select_next_proto picks the first server protocol that the client also offers. With no
// overlap the callback answers NOACK, so the handshake proceeds without ALPN and serve falls back
// to HTTP/1.1.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
    unsigned char* selected = nullptr;
    int result =
        SSL_select_next_proto(&selected, outLen, kAlpnProtocols, sizeof kAlpnProtocols, in, inLen);
    if (result != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// The context allows only TLS 1.2 and later and disables renegotiation. The key is checked against
// the certificate, so a mismatch fails in ListenTLS rather than at the first handshake.
utils::Result<std::shared_ptr<ssl::context>> makeTlsContext(const std::string& certFile,
                                                            const std::string& keyFile) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(certFile, ec);
    if (ec) {
        return utils::Fail("loading certificate " + certFile + ": " + ec.message());
    }
    ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) {
        return utils::Fail("loading key " + keyFile + ": " + ec.message());
    }
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
        return utils::Fail("key " + keyFile + " does not match certificate " + certFile);
    }
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), selectAlpn, nullptr);
    return ctx;
}

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// Splitting at the last colon keeps the colons inside an IPv6 literal, and the brackets are
// stripped. For example, "[::1]:8080" gives host "::1" and port 8080, and ":0" gives an empty host
// and port 0. from_chars rejects "70000" as out of range for uint16_t, and the end check rejects
// trailing text such as "80x".
utils::Result<HostPort> splitAddress(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return utils::Fail("address " + address + ": missing port (want host:port)");
    }
    HostPort out;
    out.host = address.substr(0, colon);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    std::string_view port = std::string_view(address).substr(colon + 1);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
        return utils::Fail("address " + address + ": invalid port");
    }
    return out;
}

// A literal address skips the resolver entirely. A host name is resolved for binding with a
// numeric service, and only its first result is used.
utils::Result<tcp::endpoint> resolve(asio::io_context& io, const HostPort& hp) {
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(hp.host, ec);
    if (!ec) {
        return tcp::endpoint(address, hp.port);
    }
    tcp::resolver resolver(io);
    auto results = resolver.resolve(hp.host, std::to_string(hp.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        return utils::Fail("address " + hp.host + ": " + (ec ? ec.message() : "no address"));
    }
    return results.begin()->endpoint();
}

// These errors lead to a delayed retry instead of failing the whole server. ENFILE is compared by
// its raw value.
bool temporaryAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec.value() == ENFILE;
}

}  // namespace

// paused marks a listener that stopped accepting at the connection limit, so resumeAccepting
// re-arms only those listeners. Each listener has its own retry timer.
struct Listener {
    Listener(asio::io_context& io, std::string address)
        : acceptor(io), retry(io), address(std::move(address)) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::string address;
    std::shared_ptr<ssl::context> tls;
    bool paused = false;
};

struct Server::Impl {
    Impl(App& app, const Limits& limits)
        : app(app),
          pool(limits.workerThreads),
          env(app, pool, limits),
          work(asio::make_work_guard(io)) {}

    App& app;
    detail::WorkerPool pool;
    detail::ServeEnv env;
    asio::io_context io;  // after pool and env: its handlers hold connections
    // The work guard keeps io.run from returning while nothing is pending, for example while every
    // listener is paused. Stop releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::unique_ptr<Listener>> listeners;
    uint16_t port = 0;
    // This is atomic because onConnectionGone may call resumeAccepting from any thread. The
    // destructor sets it so that late departures no longer post to the loop.
    std::atomic<bool> tearingDown{false};

    // This mutex guards failure, running and stopped, which are shared between Run, Stop and fail.
    std::mutex mu;
    std::optional<utils::Error> failure;
    bool running = false;
    bool stopped = false;
    std::thread thread;

    utils::Status listen(const std::string& address, std::shared_ptr<ssl::context> tls);
    utils::Status bind(Listener& listener, const tcp::endpoint& endpoint);
    void accept(Listener& listener);
    void onAccept(Listener& listener, boost::system::error_code ec, tcp::socket socket);
    void serve(Listener& listener, tcp::socket socket);
    void resumeAccepting();
    void closeEverything();
    void fail(const std::string& message);
};

// Each step runs only if the previous one succeeded. On the first error the acceptor is closed, so
// listen can reuse the same Listener for an IPv4 attempt. Clearing v6_only on the unspecified IPv6
// address lets the socket accept IPv4-mapped peers too.
utils::Status Server::Impl::bind(Listener& listener, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    tcp::acceptor& acceptor = listener.acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return utils::Fail("listen " + listener.address + ": " + ec.message());
    }
    return {};
}

utils::Status Server::Impl::listen(const std::string& address, std::shared_ptr<ssl::context> tls) {
    auto hp = splitAddress(address);
    if (!hp) {
        return hp.error();
    }
    auto listener = std::make_unique<Listener>(io, address);
    listener->tls = std::move(tls);
    if (hp->host.empty()) {
        // All interfaces: IPv6 and IPv4 on one socket where the system has
        // IPv6, IPv4 alone where it has not.
        utils::Status dual = bind(*listener, tcp::endpoint(tcp::v6(), hp->port));
        // IPv4 is tried only when the dual-stack bind failed. If both fail, the IPv6 error is the
        // one reported.
        if (!dual && !bind(*listener, tcp::endpoint(tcp::v4(), hp->port))) {
            return dual;
        }
    } else {
        auto endpoint = resolve(io, *hp);
        if (!endpoint) {
            return endpoint.error();
        }
        if (auto bound = bind(*listener, *endpoint); !bound) {
            return bound;
        }
    }
    // With port 0 the system picks the port, and it is read back here. Each listener overwrites
    // it, so Port reports the last one.
    port = listener->acceptor.local_endpoint().port();
    app.GetLogger()(std::string(listener->tls ? "https" : "http") + " server started on " +
                    listener->acceptor.local_endpoint().address().to_string() + ":" +
                    std::to_string(port));
    listeners.push_back(std::move(listener));
    return {};
}

void Server::Impl::accept(Listener& listener) {
    listener.acceptor.async_accept(
        [this, &listener](boost::system::error_code ec, tcp::socket socket) {
            onAccept(listener, ec, std::move(socket));
        });
}

void Server::Impl::onAccept(Listener& listener, boost::system::error_code ec, tcp::socket socket) {
    // Aborted operations and closed acceptors come from shutdown, so accepting is not re-armed.
    if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) {
        return;
    }
    if (ec && temporaryAcceptError(ec)) {
        app.GetLogger()("web: accept on " + listener.address + ": " + ec.message() + "; retrying");
        listener.retry.expires_after(kAcceptRetry);
        listener.retry.async_wait([this, &listener](boost::system::error_code waitEc) {
            if (!waitEc) {
                accept(listener);
            }
        });
        return;
    }
    if (ec) {
        fail("accept on " + listener.address + ": " + ec.message());
        return;
    }
    // Once the tracked count reaches maxConnections, this listener stays unarmed until
    // resumeAccepting re-arms it after a connection goes away.
    serve(listener, std::move(socket));
    if (env.Count() >= env.limits.maxConnections) {
        listener.paused = true;
        return;
    }
    accept(listener);
}

// A plain socket goes straight to HTTP/1.1. For TLS the handshake is bounded by headerTimeout
// through the TCP layer's expiry, and the stream lives in a shared_ptr so it outlasts this call
// until the handshake ends. A failed handshake simply drops the stream. After success, "h2"
// selects HTTP/2, and any other outcome, including no ALPN, selects HTTP/1.1.
void Server::Impl::serve(Listener& listener, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!listener.tls) {
        detail::ServeHttp1(env, beast::tcp_stream(std::move(socket)));
        return;
    }
    auto stream =
        std::make_shared<detail::TlsStream>(beast::tcp_stream(std::move(socket)), *listener.tls);
    beast::get_lowest_layer(*stream).expires_after(env.limits.headerTimeout);
    stream->async_handshake(ssl::stream_base::server, [this, stream](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(stream->native_handle(), &protocol, &length);
        if (std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
            detail::ServeHttp2(env, std::move(*stream));
        } else {
            detail::ServeHttp1(env, std::move(*stream));
        }
    });
}

// This may be called from any thread, so the work is posted to the loop, which is the only place
// listener state is touched. The connection count is checked again there.
void Server::Impl::resumeAccepting() {
    if (tearingDown) {
        return;
    }
    asio::post(io, [this] {
        if (env.Count() >= env.limits.maxConnections) {
            return;
        }
        for (auto& listener : listeners) {
            if (listener->paused && listener->acceptor.is_open()) {
                listener->paused = false;
                accept(*listener);
            }
        }
    });
}

// Closing the acceptors ends pending accepts with operation_aborted, and cancelling the timers
// stops pending retries. Connections are closed from a snapshot taken by Live.
void Server::Impl::closeEverything() {
    for (auto& listener : listeners) {
        boost::system::error_code ignored;
        listener->acceptor.close(ignored);
        listener->retry.cancel();
    }
    for (auto& conn : env.Live()) {
        conn->Close();
    }
}

// Only the first failure is kept. Stopping io makes Run return, and Run then reports that failure.
void Server::Impl::fail(const std::string& message) {
    {
        std::lock_guard lock(mu);
        if (!failure) {
            failure = utils::Fail(message);
        }
    }
    closeEverything();
    io.stop();
}

Server::Server(App& app, Limits limits) : impl_(std::make_unique<Impl>(app, limits)) {
    // The callback holds a raw Impl pointer, which stays valid as long as impl_ does.
    impl_->env.onConnectionGone = [impl = impl_.get()] { impl->resumeAccepting(); };
}

// Stop drains the server first. tearingDown is set afterwards so that connections going away later
// post nothing to the loop.
Server::~Server() {
    Stop();
    impl_->tearingDown = true;
}

utils::Status Server::Listen(const std::string& address) {
    return impl_->listen(address, nullptr);
}

utils::Status Server::ListenTLS(const std::string& address, const std::string& certFile,
                                const std::string& keyFile) {
    auto tls = makeTlsContext(certFile, keyFile);
    if (!tls) {
        return tls.error();
    }
    return impl_->listen(address, std::move(*tls));
}

uint16_t Server::Port() const {
    return impl_->port;
}

// Calling Run after Stop, or while another Run is active, returns success at once. Otherwise it
// arms an accept on every listener and runs the loop on the calling thread until io stops.
utils::Status Server::Run() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped || impl_->running) {
            return {};
        }
        impl_->running = true;
    }
    for (auto& listener : impl_->listeners) {
        impl_->accept(*listener);
    }
    impl_->io.run();
    std::lock_guard lock(impl_->mu);
    impl_->running = false;
    if (impl_->failure) {
        return *impl_->failure;
    }
    return {};
}

// Run's failure is only logged here; Stop joins this thread.
void Server::Start() {
    impl_->thread = std::thread([this] {
        utils::Status status = Run();
        if (!status) {
            impl_->app.GetLogger()("web: server failed: " + status.error().message);
        }
    });
}

// Stop is idempotent through the stopped flag. If no loop is running, a helper thread runs one so
// that the posted closeEverything can execute. The steps are: post the close, shut down the pool,
// release the work guard, stop io, then join both threads.
void Server::Stop() {
    std::thread helper;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) {
            return;
        }
        impl_->stopped = true;
        if (!impl_->running) {
            // Nobody runs the loop; the closing below still needs one.
            impl_->io.restart();
            helper = std::thread([this] { impl_->io.run(); });
        }
    }
    asio::post(impl_->io, [impl = impl_.get()] { impl->closeEverything(); });
    // Handlers still running finish first; their answers go nowhere.
    impl_->pool.Shutdown();
    impl_->work.reset();
    impl_->io.stop();
    if (helper.joinable()) {
        helper.join();
    }
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

}  // namespace web
