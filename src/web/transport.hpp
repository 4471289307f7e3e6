// Between the listeners and the connection types: what a connection needs
// from the server, and how the server hands it a stream. Only the transport
// translation units include this header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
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

// The peer of a socket as text; IPv4 peers of a dual-stack socket are
// given in their IPv4 form.
void SetPeer(Request& req, const boost::asio::ip::tcp::socket& socket);

void ServeHttp1(ServeEnv& env, boost::beast::tcp_stream stream);
void ServeHttp1(ServeEnv& env, TlsStream stream);  // after the handshake
void ServeHttp2(ServeEnv& env, TlsStream stream);  // after the handshake

}  // namespace web::detail
