// HTTP/1.1 over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net_client.hpp"
#include "web/middleware.hpp"
#include "web/server.hpp"

namespace {

using namespace std::chrono_literals;
using webtest::RawConn;
using webtest::Served;

// Lets a test hold handlers until it says so.
class Gate {
  public:
    // open_ is set under the lock before notify_all, so a later Wait sees true and a waiting one
    // wakes; once opened, the gate stays open.
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mu_);
        // The predicate guards against spurious wakeups and returns at once if Open has already
        // run.
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Builds a complete HTTP/1.1 GET head. Each field in extra must end with CRLF, because only the
// final empty line is appended after it.
std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Content-Length is taken from body.size(), so the head and body always agree: body "again" gives
// Content-Length: 5.
std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

// Routes most tests share.
void addRoutes(web::App& app) {
    // Answers with the client's address and port as the server saw them, so a test can compare
    // them with RawConn::LocalPort to tell which connection carried the request.
    app.Add("GET", "/peer", [](web::Context& ctx) -> utils::Status {
        ctx.String(200, ctx.RealIP() + " " + std::to_string(ctx.request().remotePort));
        return {};
    });
    // /echo has a 1000-byte body limit. Body() returns an error status for a larger body, and
    // returning that status makes it the answer (413 below).
    app.Add(
        "POST", "/echo",
        [](web::Context& ctx) -> utils::Status {
            auto body = ctx.Body();
            if (!body) {
                return body.error();
            }
            ctx.Blob(200, "application/octet-stream", *body);
            return {};
        },
        web::RouteOptions{.bodyLimit = 1000});
    app.Add("GET", "/blob", [](web::Context& ctx) -> utils::Status {
        std::string data(5 * 1024 * 1024, 'b');
        // Fills 5 MiB with 'b' and sets every 4096th byte to a letter cycling a..z, so a lost or
        // reordered block changes a checked byte. Index 4096*27 gets 'a'+27%26 = 'b', and index
        // 4096*30 gets 'a'+4 = 'e'.
        for (size_t i = 0; i < data.size(); i += 4096) {
            data[i] = static_cast<char>('a' + (i / 4096) % 26);
        }
        ctx.Blob(200, "application/octet-stream", std::move(data));
        return {};
    });
}

TEST(Http1, KeepAliveReusesTheConnection) {
    web::App app;
    addRoutes(app);
    Served served(app);
    RawConn conn(served.port());
    // The expected body uses the client's own local port; getting the same value on every round
    // trip shows that all three requests reused one TCP connection.
    std::string expected = "127.0.0.1 " + std::to_string(conn.LocalPort());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(conn.Send(get("/peer")));
        webtest::RawResponse res = conn.Read();
        ASSERT_EQ(res.status, 200);
        EXPECT_EQ(res.body, expected);
        EXPECT_EQ(res.headers["content-type"], "text/plain; charset=UTF-8");
    }
    // Pipelined requests are answered in order.
    ASSERT_TRUE(conn.Send(get("/peer") + get("/missing")));
    EXPECT_EQ(conn.Read().status, 200);
    webtest::RawResponse missing = conn.Read();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"message":"Not Found"})");
    // HTTP/1.0 without keep-alive is closed after its answer.
    ASSERT_TRUE(conn.Send("GET /peer HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(conn.Read().status, 200);
    EXPECT_TRUE(conn.ClosedWithin(2s));
}

TEST(Http1, AllInterfacesSeeIPv4PeersAsIPv4) {
    web::App app;
    addRoutes(app);
    web::Server server(app);
    ASSERT_TRUE(server.Listen(":0"));
    server.Start();
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.Send(get("/peer")));
    EXPECT_EQ(conn.Read().body, "127.0.0.1 " + std::to_string(conn.LocalPort()));
    // Stop is called by hand because this Server is not wrapped in Served.
    server.Stop();
}

TEST(Http1, SlowHandlerDoesNotBlockOtherConnections) {
    web::App app;
    Gate gate;
    std::atomic<int> slowStarted{0};
    app.Add("GET", "/slow", [&](web::Context& ctx) -> utils::Status {
        ++slowStarted;
        gate.Wait();
        ctx.String(200, "slow");
        return {};
    });
    app.Add("GET", "/fast", [](web::Context& ctx) -> utils::Status {
        ctx.String(200, "fast");
        return {};
    });
    // With four workers, two held by /slow leave two free, so /fast must be answered within its 3
    // s read while the gate is still closed.
    Served served(app, web::Limits{.workerThreads = 4});
    RawConn slow1(served.port());
    RawConn slow2(served.port());
    ASSERT_TRUE(slow1.Send(get("/slow")));
    ASSERT_TRUE(slow2.Send(get("/slow")));
    // Polls until both slow handlers are inside the gate; only then does the fast request show
    // that busy workers do not stall other connections.
    while (slowStarted < 2) {
        std::this_thread::sleep_for(5ms);
    }
    RawConn fast(served.port());
    ASSERT_TRUE(fast.Send(get("/fast")));
    webtest::RawResponse res = fast.Read(false, 3s);
    EXPECT_EQ(res.body, "fast");
    // The gate is opened only after the fast answer, so both slow workers stay busy during that
    // check.
    gate.Open();
    EXPECT_EQ(slow1.Read().body, "slow");
    EXPECT_EQ(slow2.Read().body, "slow");
}

TEST(Http1, HeadAnswersCarryNoBody) {
    web::App app;
    addRoutes(app);
    app.Add("GET", "/text", [](web::Context& ctx) -> utils::Status {
        ctx.String(200, "twelve bytes");
        return {};
    });
    Served served(app);
    RawConn conn(served.port());
    ASSERT_TRUE(conn.Send("HEAD /text HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Read(true) stops after the head, because a HEAD answer declares Content-Length 12 but sends
    // no body bytes.
    webtest::RawResponse head = conn.Read(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], "12");
    ASSERT_TRUE(conn.Send("HEAD /missing HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(conn.Read(true).status, 404);
    // Had a body been sent, it would be read here as the next answer.
    ASSERT_TRUE(conn.Send(get("/text")));
    webtest::RawResponse next = conn.Read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "twelve bytes");
}

TEST(Http1, LargeBlobArrivesWhole) {
    web::App app;
    addRoutes(app);
    Served served(app);
    webtest::CurlResult res = webtest::Curl(served.url("/blob"));
    ASSERT_EQ(res.code, 0);
    ASSERT_EQ(res.body.size(), 5u * 1024 * 1024);
    EXPECT_EQ(res.body[4096 * 27], 'b');
    EXPECT_EQ(res.body[4096], 'b');
    EXPECT_EQ(res.body[4096 * 30], 'e');
}

TEST(Http1, BodyLimitOnBothSidesOfTheEdge) {
    web::App app;
    addRoutes(app);
    Served served(app);
    {
        // Exactly at the 1000-byte limit the body is accepted and echoed whole.
        RawConn conn(served.port());
        ASSERT_TRUE(conn.Send(post("/echo", std::string(1000, 'x'))));
        webtest::RawResponse res = conn.Read();
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body.size(), 1000u);
        // A read body leaves the connection reusable.
        ASSERT_TRUE(conn.Send(post("/echo", "again")));
        EXPECT_EQ(conn.Read().body, "again");
    }
    {
        RawConn conn(served.port());
        // One byte over: the declared length alone earns a 413, and the answer carries Connection:
        // close before the peer hangs up.
        ASSERT_TRUE(conn.Send(post("/echo", std::string(1001, 'x'))));
        webtest::RawResponse res = conn.Read();
        EXPECT_EQ(res.status, 413);
        EXPECT_EQ(res.body, R"({"message":"Request Entity Too Large"})");
        EXPECT_EQ(res.headers["connection"], "close");
        EXPECT_TRUE(conn.ClosedWithin(3s));
    }
    // Chunked bodies have no declared length: the limit applies as they arrive.
    for (size_t size : {1000u, 1001u}) {
        SCOPED_TRACE(size);
        RawConn conn(served.port());
        // Splits the body into two chunks, so 1001 gives 500 'c' and 501 'd'. Each chunk-size line
        // is the length in hex, e.g. 500 is "1f4".
        std::string half(size / 2, 'c');
        std::string rest(size - half.size(), 'd');
        char line[32];
        std::string chunked =
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::snprintf(line, sizeof line, "%zx\r\n", half.size());
        chunked += line + half + "\r\n";
        std::snprintf(line, sizeof line, "%zx\r\n", rest.size());
        chunked += line + rest + "\r\n0\r\n\r\n";
        ASSERT_TRUE(conn.Send(chunked));
        // 1000 bytes across two chunks fit; 1001 only goes over with the second chunk, so the 413
        // shows that the count runs across chunks.
        EXPECT_EQ(conn.Read().status, size == 1000 ? 200 : 413);
    }
}

TEST(Http1, MiddlewareRefusesBeforeTheBodyIsSent) {
    web::App app;
    addRoutes(app);
    std::atomic<int> handlerRuns{0};
    // Refuses any request without "Authorization: ok" before the handler runs and before a body is
    // read; the Fail status becomes the 401 answer.
    app.Use([](web::Context& ctx, const web::Next& next) -> utils::Status {
        if (ctx.request().headers.Get("Authorization") != "ok") {
            return utils::Fail("Unauthorized", 401);
        }
        return next(ctx);
    });
    app.Add(
        "POST", "/upload",
        [&](web::Context& ctx) -> utils::Status {
            ++handlerRuns;
            auto body = ctx.Body();
            ctx.String(200, body ? std::to_string(body->size()) : body.error().message);
            return {};
        },
        web::RouteOptions{.bodyLimit = 64 * 1024 * 1024});
    Served served(app);
    {
        // 32 MB announced, 1 KB sent: the refusal must come without the rest.
        RawConn conn(served.port());
        ASSERT_TRUE(
            conn.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 33554432\r\n\r\n" +
                      std::string(1024, 'x')));
        // If the server waited for the other 32 MiB before answering, this 3 s read would time out
        // with status 0.
        webtest::RawResponse res = conn.Read(false, 3s);
        EXPECT_EQ(res.status, 401);
        // Most of the announced body was never sent, so the connection cannot carry another
        // request and is closed.
        EXPECT_EQ(res.headers["connection"], "close");
        EXPECT_TRUE(conn.ClosedWithin(3s));
    }
    {
        // A client that waits for 100 Continue gets the refusal instead.
        RawConn conn(served.port());
        ASSERT_TRUE(
            conn.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                      "Expect: 100-continue\r\n\r\n"));
        EXPECT_EQ(conn.Read(false, 3s).status, 401);
    }
    {
        // An accepted request gets 100 Continue first, then its answer.
        RawConn conn(served.port());
        ASSERT_TRUE(
            conn.Send("POST /upload HTTP/1.1\r\nHost: t\r\nAuthorization: ok\r\n"
                      "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
        // Read(true) takes the interim 100 Continue as a head without a body; the body is sent
        // only after it.
        EXPECT_EQ(conn.Read(true, 3s).status, 100);
        ASSERT_TRUE(conn.Send("hello"));
        webtest::RawResponse res = conn.Read(false, 3s);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "5");
    }
    // Only the authorized request reached the handler; both refusals stopped in the middleware.
    EXPECT_EQ(handlerRuns, 1);
}

TEST(Http1, HeaderSizeBoundOnBothSidesOfTheEdge) {
    web::App app;
    addRoutes(app);
    const uint32_t limit = 1024;
    Served served(app, web::Limits{.headerBytes = limit});
    // The bound covers the request line and the fields up to and including
    // the empty line.
    auto requestOfSize = [](size_t size) {
        // Pads X-Pad so the whole head is exactly size bytes. The start is 36 bytes and the end 4,
        // so size 1024 gives 984 'p', and size must be at least 40.
        std::string start = "GET /peer HTTP/1.1\r\nHost: t\r\nX-Pad: ";
        std::string end = "\r\n\r\n";
        return start + std::string(size - start.size() - end.size(), 'p') + end;
    };
    {
        RawConn conn(served.port());
        ASSERT_TRUE(conn.Send(requestOfSize(limit)));
        EXPECT_EQ(conn.Read().status, 200);
    }
    {
        RawConn conn(served.port());
        ASSERT_TRUE(conn.Send(requestOfSize(limit + 1)));
        webtest::RawResponse res = conn.Read();
        EXPECT_EQ(res.status, 431);
        EXPECT_TRUE(conn.ClosedWithin(3s));
    }
    {
        RawConn conn(served.port());
        // A request line alone that is longer than the limit, with no fields at all, also gets
        // 431.
        ASSERT_TRUE(conn.Send("GET /" + std::string(limit, 'a') + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(conn.Read().status, 431);
    }
    {
        RawConn conn(served.port());
        // A malformed request line is answered with 400, and the connection is closed.
        ASSERT_TRUE(conn.Send("GARBAGE\r\n\r\n"));
        EXPECT_EQ(conn.Read().status, 400);
        EXPECT_TRUE(conn.ClosedWithin(3s));
    }
}

TEST(Http1, HeadAndIdleTimeLimits) {
    web::App app;
    addRoutes(app);
    // The head time is 400 ms and the idle time 800 ms. The checks below fall between them: an
    // unfinished head closes within 2 s, and an answered connection is still open after 550 ms.
    Served served(app, web::Limits{.headerTimeout = 400ms, .idleTimeout = 800ms});
    {
        // A head that never completes.
        RawConn conn(served.port());
        ASSERT_TRUE(conn.Send("GET /peer HTTP/1.1\r\nHost: t\r\n"));
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(conn.ClosedWithin(3s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    {
        // Trickling bytes does not extend the head time.
        RawConn conn(served.port());
        bool closed = false;
        // Sends one byte about every 100 ms for up to about 3 s; a head timer that restarted on
        // each byte would never fire. A failed send also counts as closed.
        for (int i = 0; i < 30 && !closed; ++i) {
            closed = !conn.Send("X") || conn.ClosedWithin(100ms);
        }
        EXPECT_TRUE(closed);
    }
    {
        // Kept alive past the head time while idle, closed after the idle time.
        RawConn conn(served.port());
        ASSERT_TRUE(conn.Send(get("/peer")));
        ASSERT_EQ(conn.Read().status, 200);
        // 550 ms is past the 400 ms head time but within the 800 ms idle time, so an idle
        // kept-alive connection must survive it.
        EXPECT_FALSE(conn.ClosedWithin(550ms));
        ASSERT_TRUE(conn.Send(get("/peer")));
        ASSERT_EQ(conn.Read().status, 200);
        // With no further request, the idle time ends the connection.
        EXPECT_TRUE(conn.ClosedWithin(3s));
    }
}

TEST(Http1, ConnectionBoundPausesAccepting) {
    web::App app;
    addRoutes(app);
    // While two connections are open the server stops accepting, so a third one waits in the
    // listen backlog without an answer.
    Served served(app, web::Limits{.maxConnections = 2});
    auto first = std::make_unique<RawConn>(served.port());
    RawConn second(served.port());
    ASSERT_TRUE(first->Send(get("/peer")));
    ASSERT_TRUE(second.Send(get("/peer")));
    ASSERT_EQ(first->Read().status, 200);
    ASSERT_EQ(second.Read().status, 200);
    RawConn third(served.port());  // waits in the backlog
    ASSERT_TRUE(third.Send(get("/peer")));
    // Status 0 means the 300 ms read timed out: the request was sent but not yet accepted.
    EXPECT_EQ(third.Read(false, 300ms).status, 0);
    // Closing the first connection frees a slot, so the queued connection is accepted and
    // answered.
    first.reset();
    EXPECT_EQ(third.Read(false, 3s).status, 200);
}

TEST(Http1, StopEndsAWorkerWaitingForABody) {
    web::App app;
    std::promise<void> waiting;
    app.Add("POST", "/wait", [&](web::Context& ctx) -> utils::Status {
        // Signals that the handler has started; it then waits in Body() for 97 more bytes that
        // never come (100 declared, "abc" sent).
        waiting.set_value();
        auto body = ctx.Body();
        return body ? utils::Status() : body.error();
    });
    auto served = std::make_unique<Served>(app);
    RawConn conn(served->port());
    ASSERT_TRUE(conn.Send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
    waiting.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    // Destroying Served stops the server, which must release the worker waiting in Body() instead
    // of waiting for the missing bytes.
    served.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The listening socket of `port` in this process.
int listeningFd(uint16_t port) {
    // Scans descriptors 3..1023 for an IPv4 socket bound to port that is listening
    // (SO_ACCEPTCONN), or returns -1 if none is found. getsockname fails on descriptors that are
    // not sockets, so those are skipped.
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optLen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening) {
            return fd;
        }
    }
    return -1;
}

TEST(Listen, ListenerFailureEndsRun) {
    web::App app;
    web::Server server(app);
    ASSERT_TRUE(server.Listen("127.0.0.1:0"));
    // Run blocks on the listener in another thread; the future carries the status it finally
    // returns.
    auto run = std::async(std::launch::async, [&server] { return server.Run(); });
    int fd = listeningFd(server.Port());
    ASSERT_GE(fd, 0);
    // Broken under the listener's feet: accept fails for good.
    ::shutdown(fd, SHUT_RDWR);
    // Run must return on its own with an error naming accept, not keep retrying.
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    utils::Status status = run.get();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("accept"), std::string::npos) << status.error().message;
    server.Stop();
}

TEST(Listen, AddressesAndErrors) {
    web::App app;
    web::Server server(app);
    for (const char* bad :
         {"8080", "", "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:x", "999.1.1.1:80"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(server.Listen(bad));
    }
    ASSERT_TRUE(server.Listen("127.0.0.1:0"));
    web::Server other(app);
    // A second server on a port already bound fails with an "in use" message, while "localhost:0"
    // must resolve and bind.
    utils::Status inUse = other.Listen("127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_FALSE(inUse);
    EXPECT_NE(inUse.error().message.find("in use"), std::string::npos) << inUse.error().message;
    EXPECT_TRUE(other.Listen("localhost:0"));
    web::Server tls(app);
    // ListenTLS fails when the certificate and key files cannot be read.
    EXPECT_FALSE(tls.ListenTLS("127.0.0.1:0", "/nonexistent/cert.pem", "/nonexistent/key.pem"));
}

}  // namespace
