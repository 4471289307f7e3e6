// HTTPS with HTTP/1.1 and HTTP/2 (ALPN), and the HTTP/2 protections.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net_client.hpp"
#include "support.hpp"
#include "web/middleware.hpp"
#include "web/server.hpp"

namespace {

using namespace std::chrono_literals;
using webtest::CurlOptions;
using webtest::CurlResult;
using webtest::H2Conn;
using webtest::Served;

// HTTP/2 frame type codes, frame flags (END_STREAM, END_HEADERS) and RST_STREAM/GOAWAY error
// codes, used to build and read raw frames.
constexpr uint8_t kData = 0x0;
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kRstStream = 0x3;
constexpr uint8_t kSettings = 0x4;
constexpr uint8_t kGoAway = 0x7;
constexpr uint8_t kWindowUpdate = 0x8;
constexpr uint8_t kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint32_t kRefusedStream = 0x7;
constexpr uint32_t kCancel = 0x8;

class Tls : public ::testing::Test {
  protected:
    // The certificate is made once for the whole suite and kept in a static, because every test
    // serves with it.
    static void SetUpTestSuite() {
        cert_ = webtest::MakeTestCert(testsupport::ScratchRoot() + "/tmp");
    }

    // Each test gets a fresh App with CORS middleware and the same routes; serve() then starts it.
    void SetUp() override {
        app_.Use(web::CORS());
        app_.Add("GET", "/hello", [](web::Context& ctx) -> utils::Status {
            ctx.JSON(200, R"({"hello":")" + ctx.QueryParam("who") + R"("})");
            return {};
        });
        app_.Add(
            "POST", "/echo",
            [](web::Context& ctx) -> utils::Status {
                auto body = ctx.Body();
                if (!body) {
                    return body.error();
                }
                // Prefixes the body with the request's HTTP version, "11:" or "20:" in the checks
                // below, so the test can see which protocol reached the handler.
                ctx.String(200, std::to_string(ctx.request().httpVersion) + ":" + *body);
                return {};
            },
            web::RouteOptions{.bodyLimit = 100 * 1024});
        app_.Add(
            "POST", "/small",
            [](web::Context& ctx) -> utils::Status {
                auto body = ctx.Body();
                if (!body) {
                    return body.error();
                }
                ctx.String(200, std::to_string(body->size()));
                return {};
            },
            web::RouteOptions{.bodyLimit = 1000});
        // Counts its runs and sleeps 100 ms, so concurrent streams stay open long enough for the
        // stream bound to act.
        app_.Add("GET", "/slow", [this](web::Context& ctx) -> utils::Status {
            ++slowRuns_;
            std::this_thread::sleep_for(100ms);
            ctx.NoContent(204);
            return {};
        });
        app_.Add("GET", "/blob", [](web::Context& ctx) -> utils::Status {
            ctx.Blob(200, "application/octet-stream", std::string(3 * 1024 * 1024 + 7, 'z'));
            return {};
        });
    }

    // Puts the TLS URL and the test certificate into any options, so callers choose only the
    // protocol.
    CurlResult curl(const std::string& path, bool http2, CurlOptions options = {}) {
        options.http2 = http2;
        options.caFile = cert_.cert;
        return webtest::Curl(served_->tlsURL(path), options);
    }

    // Starts serving app_ on a plain port and a TLS port; tests that change limits pass them here.
    void serve(web::Limits limits = {}) {
        served_ = std::make_unique<Served>(app_, limits, &cert_);
    }

    static webtest::TestCert cert_;
    web::App app_;
    std::unique_ptr<Served> served_;
    std::atomic<int> slowRuns_{0};
};

webtest::TestCert Tls::cert_;

TEST_F(Tls, SameAnswersOverEveryTransport) {
    serve();
    struct Case {
        std::string path;
        CurlOptions options;
        // false limits a case to the plain and TLS HTTP/1.1 comparisons.
        bool overHttp2 = true;
    };
    const std::vector<Case> cases = {
        {"/hello?who=a+b", {}},
        {"/missing", {}},
        {"/hello", {.method = "DELETE"}},
        {"/hello", {.method = "HEAD"}},
        {"/echo", {.method = "POST", .body = std::string(100 * 1024, 'e')}},
        {"/small", {.method = "POST", .body = std::string(1000, 's')}},
        // Answered before the body arrives. curl 7.88 reports a stream
        // error for an HTTP/2 answer that ends its upload early whenever the
        // upload is still going, so HTTP/2 is left to EarlyAnswer below,
        // which checks the frames themselves.
        {"/small", {.method = "POST", .body = std::string(1001, 's')}, false},
        {"/json_rpc",
         {.method = "OPTIONS",
          .headers = {"Origin: http://x", "Access-Control-Request-Method: POST"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.method + " " + c.path);
        // Each case goes three ways, plain HTTP, TLS with HTTP/1.1 and TLS with HTTP/2, and the
        // answers must agree.
        CurlResult plain = webtest::Curl(served_->url(c.path), c.options);
        CurlResult h1 = curl(c.path, false, c.options);
        ASSERT_EQ(plain.code, CURLE_OK);
        ASSERT_EQ(h1.code, CURLE_OK);
        EXPECT_EQ(plain.status, h1.status);
        if (!c.overHttp2) {
            EXPECT_EQ(plain.body, h1.body);
            continue;
        }
        CurlResult h2 = curl(c.path, true, c.options);
        ASSERT_EQ(h2.code, CURLE_OK) << h2.status << " " << h2.body << " " << c.options.body.size();
        EXPECT_EQ(h1.httpVersion, CURL_HTTP_VERSION_1_1);
        EXPECT_EQ(h2.httpVersion, CURL_HTTP_VERSION_2_0);
        EXPECT_EQ(h1.status, h2.status);
        // operator[] inserts a missing header as an empty string, so a header absent on every
        // transport still compares equal.
        for (const char* header :
             {"content-type", "content-length", "allow", "access-control-allow-methods"}) {
            EXPECT_EQ(h1.headers[header], h2.headers[header]) << header;
            EXPECT_EQ(plain.headers[header], h1.headers[header]) << header;
        }
        // Only /echo bodies differ by transport, and only in the version prefix; the rest must
        // match.
        if (c.path == "/echo" && h1.status == 200) {
            // The handler saw which protocol carried the request.
            EXPECT_EQ(plain.body.substr(0, 3), "11:");
            EXPECT_EQ(h2.body.substr(0, 3), "20:");
            EXPECT_EQ(h1.body.substr(3), h2.body.substr(3));
        } else {
            EXPECT_EQ(plain.body, h1.body);
            EXPECT_EQ(h1.body, h2.body);
        }
    }
}

// An answer before the whole body (413 on the declared length) ends the
// upload with RST_STREAM NO_ERROR after the complete answer, and the
// connection stays usable (RFC 9113 section 8.1).
TEST_F(Tls, Http2EarlyAnswerStopsTheUpload) {
    serve();
    H2Conn conn(served_->tlsPort());
    ASSERT_TRUE(conn.ok());
    std::string out = H2Conn::Preface();
    // Declares 102401 bytes against the 1000-byte limit on /small, then sends the 65535 bytes of
    // the default initial window as DATA of at most 16384 bytes: three full frames and one of
    // 16383.
    out += H2Conn::Build(kHeaders, kEndHeaders, 1, H2Conn::PostHeaderBlock("/small", 102401));
    for (size_t sent = 0; sent < 65535; sent += 16384) {
        out += H2Conn::Build(kData, 0, 1, std::string(std::min<size_t>(16384, 65535 - sent), 'u'));
    }
    ASSERT_TRUE(conn.Send(out));
    std::vector<std::pair<uint8_t, uint32_t>> seen;  // type, error code for RST_STREAM
    bool reset = false;
    while (!reset) {
        H2Conn::Frame frame = conn.Next();
        // 0xff means the connection ended or timed out before the reset arrived, which fails the
        // test.
        ASSERT_NE(frame.type, 0xff);
        // Window updates may come and go while the body still arrives.
        if (frame.stream != 1 || frame.type == kWindowUpdate) {
            continue;
        }
        uint32_t code = 0;
        if (frame.type == kRstStream) {
            // The error code is a 4-byte big-endian field; its last byte is enough here because
            // the codes checked fit in one byte.
            code = static_cast<uint8_t>(frame.payload[3]);
            reset = true;
        }
        seen.emplace_back(frame.type, code);
    }
    // Stream 1 must show HEADERS first, DATA just before the reset, and RST_STREAM with code 0
    // (NO_ERROR) last.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, kHeaders);
    EXPECT_EQ(seen[seen.size() - 2].first, kData);
    EXPECT_EQ(seen.back(), std::make_pair(kRstStream, 0u));
    // A new request on stream 3 that gets HEADERS back shows the connection survived the reset.
    ASSERT_TRUE(conn.Send(
        H2Conn::Build(kHeaders, kEndStream | kEndHeaders, 3, H2Conn::GetHeaderBlock("/hello"))));
    for (;;) {
        H2Conn::Frame frame = conn.Next();
        ASSERT_NE(frame.type, 0xff);
        if (frame.stream == 3 && frame.type == kHeaders) {
            break;
        }
    }
}

TEST_F(Tls, LargeBlobOverHttp2) {
    serve();
    CurlResult h2 = curl("/blob", true);
    ASSERT_EQ(h2.code, CURLE_OK);
    EXPECT_EQ(h2.body.size(), 3u * 1024 * 1024 + 7);
}

TEST_F(Tls, Http2HeaderListBound) {
    serve(web::Limits{.h2MaxHeaderListBytes = 2048});
    CurlResult small = curl("/hello", true, {.headers = {"X-Pad: " + std::string(1000, 'p')}});
    EXPECT_EQ(small.status, 200);
    CurlResult big = curl("/hello", true, {.headers = {"X-Pad: " + std::string(3000, 'p')}});
    EXPECT_EQ(big.status, 431);
}

TEST_F(Tls, Http2ConcurrentStreamBound) {
    // There are eight workers but at most four concurrent streams, so six of the ten streams must
    // be refused rather than queued.
    serve(web::Limits{.workerThreads = 8, .h2MaxConcurrentStreams = 4});
    H2Conn conn(served_->tlsPort());
    ASSERT_TRUE(conn.ok());
    // All requests go out before the server's SETTINGS could be honoured.
    std::string burst = H2Conn::Preface();
    const int requests = 10;
    for (int i = 0; i < requests; ++i) {
        // Client stream IDs are odd: 1, 3, …, 19.
        burst += H2Conn::Build(kHeaders, kEndStream | kEndHeaders, 1 + 2 * i,
                               H2Conn::GetHeaderBlock("/slow"));
    }
    ASSERT_TRUE(conn.Send(burst));
    int answered = 0;
    int refused = 0;
    while (answered + refused < requests) {
        H2Conn::Frame frame = conn.Next();
        ASSERT_NE(frame.type, 0xff) << "answered " << answered << " refused " << refused;
        // A SETTINGS frame without the ACK flag (0x1) is acknowledged; ACKs and other frames on
        // stream 0 are ignored by the count.
        if (frame.type == kSettings && !(frame.flags & 0x1)) {
            ASSERT_TRUE(conn.Send(H2Conn::Build(kSettings, 0x1, 0, "")));
        } else if (frame.type == kHeaders) {
            ++answered;
        } else if (frame.type == kRstStream) {
            ASSERT_EQ(static_cast<uint8_t>(frame.payload[3]), kRefusedStream);
            ++refused;
        }
    }
    // Four streams ran the handler, and each refused stream got REFUSED_STREAM without reaching
    // it.
    EXPECT_EQ(answered, 4);
    EXPECT_EQ(refused, 6);
    EXPECT_EQ(slowRuns_, 4);
}

// Reads frames until GOAWAY or the end of the connection.
bool goesAway(H2Conn& conn) {
    // Never returns false: the loop ends only on GOAWAY or on 0xff, after a close or 10 s of
    // silence, so the caller's timing check is what limits a slow server.
    for (;;) {
        H2Conn::Frame frame = conn.Next(10s);
        if (frame.type == kGoAway || frame.type == 0xff) {
            return true;
        }
    }
}

TEST_F(Tls, Http2RapidResetEndsTheConnection) {
    serve();
    H2Conn conn(served_->tlsPort());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(H2Conn::Preface()));
    std::string flood;
    // Opens and at once cancels 1500 streams (IDs 1..2999); the server must end the connection
    // with GOAWAY instead of serving this pattern forever.
    for (uint32_t id = 1; id < 2 * 1500; id += 2) {
        flood +=
            H2Conn::Build(kHeaders, kEndStream | kEndHeaders, id, H2Conn::GetHeaderBlock("/hello"));
        flood += H2Conn::RstStream(id, kCancel);
    }
    conn.Send(flood);  // the server may close before it has read it all
    bool sawGoAway = false;
    // Reads until the connection ends, noting any GOAWAY on the way.
    for (;;) {
        H2Conn::Frame frame = conn.Next(10s);
        if (frame.type == kGoAway) {
            sawGoAway = true;
        }
        if (frame.type == 0xff) {
            break;
        }
    }
    EXPECT_TRUE(sawGoAway);
}

TEST_F(Tls, Http2ContinuationFloodEndsTheConnection) {
    serve();
    H2Conn conn(served_->tlsPort());
    ASSERT_TRUE(conn.ok());
    std::string flood = H2Conn::Preface();
    std::string block = H2Conn::GetHeaderBlock("/hello");
    // The header block is cut after two bytes and never finished: HEADERS and the 64 empty
    // CONTINUATION frames all lack END_HEADERS, so no request can complete.
    flood += H2Conn::Build(kHeaders, 0, 1, block.substr(0, 2));
    for (int i = 0; i < 64; ++i) {
        flood += H2Conn::Build(kContinuation, 0, 1, "");
    }
    conn.Send(flood);
    std::vector<uint8_t> types;
    for (;;) {
        H2Conn::Frame frame = conn.Next(10s);
        if (frame.type == 0xff) {
            break;
        }
        types.push_back(frame.type);
    }
    // The server must send GOAWAY and never answer stream 1 with HEADERS.
    EXPECT_NE(std::find(types.begin(), types.end(), kGoAway), types.end());
    EXPECT_EQ(std::find(types.begin(), types.end(), kHeaders), types.end());
}

TEST_F(Tls, Http2IdleConnectionIsToldToGoAway) {
    // With no request after the preface, the 300 ms limits must produce GOAWAY or a close well
    // within 5 s.
    serve(web::Limits{.headerTimeout = 300ms, .idleTimeout = 300ms});
    H2Conn conn(served_->tlsPort());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(H2Conn::Preface()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(goesAway(conn));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Tls, CertificateErrorsAreReported) {
    web::Server server(app_);
    // A key and certificate passed in swapped order are rejected, and the error for a missing key
    // file names its path.
    utils::Status swapped = server.ListenTLS("127.0.0.1:0", cert_.key, cert_.cert);
    EXPECT_FALSE(swapped);
    utils::Status missing = server.ListenTLS("127.0.0.1:0", cert_.cert, "/nonexistent.key");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("/nonexistent.key"), std::string::npos);
}

}  // namespace
