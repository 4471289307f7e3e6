// Between the listeners and the connection types: what a connection needs
// from the server, and how the server hands it a stream. Only the transport
// translation units include this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "web/server.hpp"
#include "web/web.hpp"
#include "web/worker_pool.hpp"

namespace web::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A live connection as the server sees it.
class Connection {
  public:
    virtual ~Connection() = default;
    // Ends the connection at once; runs on the event loop.
    virtual void Close() = 0;
};

// Shared by every connection of a server. Connections register themselves
// so that the server can count them and close them when it stops.
class ServeEnv {
  public:
    ServeEnv(App& app, WorkerPool& pool, const Limits& limits)
        : app(app), pool(pool), limits(limits) {}

    App& app;
    WorkerPool& pool;
    const Limits limits;
    // Called (from any thread) after a connection went away.
    std::function<void()> onConnectionGone;

    void Track(const std::shared_ptr<Connection>& conn);
    void Untrack(Connection* conn);
    size_t Count();
    std::vector<std::shared_ptr<Connection>> Live();

  private:
    std::mutex mu_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
};

using BodyDone = std::function<void(utils::Result<std::string>)>;

// A request body read for a worker: `start` runs on the event loop with the
// limit and the callback that ends the read, while the worker waits. The
// transports end every read within the body time limit; the wait gives up
// `kAwaitMargin` later only if the event loop stopped running.
class LoopBodyReader : public BodyReader {
  public:
    using Start = std::function<void(uint64_t limit, BodyDone done)>;
    static constexpr std::chrono::seconds kAwaitMargin{10};

    LoopBodyReader(bool hasBody, boost::asio::any_io_executor executor,
                   std::chrono::milliseconds bodyTimeout, Start start)
        : hasBody_(hasBody),
          executor_(std::move(executor)),
          patience_(bodyTimeout + kAwaitMargin),
          start_(std::move(start)) {}

    utils::Result<std::string> ReadAll(uint64_t limit) override;

  private:
    bool hasBody_;
    boost::asio::any_io_executor executor_;
    std::chrono::milliseconds patience_;
    Start start_;
};

// The peer of a socket as text; IPv4 peers of a dual-stack socket are
// given in their IPv4 form.
void SetPeer(Request& req, const boost::asio::ip::tcp::socket& socket);

void ServeHttp1(ServeEnv& env, boost::beast::tcp_stream stream);
void ServeHttp1(ServeEnv& env, TlsStream stream);  // after the handshake
void ServeHttp2(ServeEnv& env, TlsStream stream);  // after the handshake

}  // namespace web::detail
