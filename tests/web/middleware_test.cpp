#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_request.hpp"
#include "web/middleware.hpp"
#include "web/web.hpp"

namespace {

using webtest::FakeRequest;
using webtest::Serve;

// Records its name, then passes the same context on, so trace shows call order; trace is held by
// reference and must outlive the app.
web::Middleware recordAs(std::vector<std::string>& trace, std::string name) {
    return [&trace, name](web::Context& ctx, const web::Next& next) {
        trace.push_back(name);
        return next(ctx);
    };
}

// Stands in for the authentication middleware: refuses everything.
web::Middleware refuseAll(int& calls) {
    // Returns 401 without calling next, and counts calls so a test can tell whether the chain
    // reached it.
    return [&calls](web::Context&, const web::Next&) -> utils::Status {
        ++calls;
        return utils::Fail("Unauthorized", 401);
    };
}

// "second" is added after /early is registered and still runs for it, so the chain is not captured
// per route. The unknown path also passes through both middlewares before the not-found answer.
TEST(Middleware, AppliedAtRequestTimeInOrderAdded) {
    web::App app;
    std::vector<std::string> trace;
    app.Use(recordAs(trace, "first"));
    app.Add("GET", "/early", [&](web::Context& ctx) -> utils::Status {
        trace.push_back("handler");
        ctx.NoContent(204);
        return {};
    });
    app.Use(recordAs(trace, "second"));
    app.Add("GET", "/late", [&](web::Context& ctx) -> utils::Status {
        trace.push_back("handler");
        ctx.NoContent(204);
        return {};
    });
    for (const char* path : {"/early", "/late", "/none"}) {
        SCOPED_TRACE(path);
        trace.clear();
        auto ctx = Serve(app, FakeRequest{.target = path});
        std::vector<std::string> expected = {"first", "second"};
        if (std::string(path) != "/none") {
            expected.push_back("handler");
        }
        EXPECT_EQ(trace, expected);
    }
}

// The refusal returns before the handler, the only place Body is called, so the canned reader's
// counter must stay zero. The 401 carries no WWW-Authenticate challenge.
TEST(Middleware, RefusalBeforeTheBodyIsRead) {
    web::App app;
    int refusals = 0;
    app.Use(refuseAll(refusals));
    app.Add("POST", "/json_rpc", [](web::Context& ctx) -> utils::Status {
        return ctx.Body().ok() ? utils::Status() : utils::Fail("unreachable");
    });
    int bodyReads = 0;
    auto ctx = Serve(
        app, FakeRequest{
                 .method = "POST", .target = "/json_rpc", .body = "{}", .bodyReads = &bodyReads});
    EXPECT_EQ(ctx->response().status, 401);
    EXPECT_EQ(ctx->response().body, R"({"message":"Unauthorized"})");
    EXPECT_EQ(ctx->response().headers.Has("WWW-Authenticate"), false);
    EXPECT_EQ(bodyReads, 0);
}

// One CORS scenario; reachesAuth tells whether the request must get past CORS to the refusing
// middleware.
struct CorsCase {
    std::string name;
    FakeRequest request;
    int status;
    bool reachesAuth;
    std::vector<std::pair<std::string, std::string>> headers;  // expected; "" = absent
};

// A preflight is an OPTIONS request carrying both Origin and Access-Control-Request-Method. CORS
// answers it with 204 without calling next, allowing any origin, echoing requested headers and
// sending no credentials, max-age or expose headers. Every other request goes on down the chain,
// gaining Allow-Origin only when Origin is present. Vary fields are counted separately: Vary:
// Origin always comes first, and a preflight adds two more.
TEST(CORS, PreflightAndSimpleRequests) {
    const std::string vary = "Origin";
    const std::vector<CorsCase> cases = {
        {"preflight",
         {.method = "OPTIONS",
          .target = "/json_rpc",
          .headers = {{"Origin", "http://ui.example"},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "authorization,content-type"}}},
         204,
         false,
         {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE"},
          {"Access-Control-Allow-Headers", "authorization,content-type"},
          {"Access-Control-Allow-Credentials", ""},
          {"Access-Control-Max-Age", ""},
          {"Access-Control-Expose-Headers", ""}}},
        {"preflight without requested headers",
         {.method = "OPTIONS",
          .target = "/anything",
          .headers = {{"Origin", "null"}, {"Access-Control-Request-Method", "DELETE"}}},
         204,
         false,
         {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", ""}}},
        {"simple request",
         {.method = "POST", .target = "/json_rpc", .headers = {{"Origin", "http://ui.example"}}},
         401,
         true,
         {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", ""}}},
        {"no origin",
         {.method = "POST", .target = "/json_rpc"},
         401,
         true,
         {{"Access-Control-Allow-Origin", ""}}},
        {"options that is no preflight",
         {.method = "OPTIONS", .target = "/json_rpc", .headers = {{"Origin", "http://x"}}},
         401,
         true,
         {{"Access-Control-Allow-Origin", "*"}}},
    };
    for (const CorsCase& c : cases) {
        SCOPED_TRACE(c.name);
        web::App app;
        app.Use(web::CORS());
        int authCalls = 0;
        app.Use(refuseAll(authCalls));
        app.Add("POST", "/json_rpc", [](web::Context&) { return utils::Status(); });
        auto ctx = Serve(app, c.request);
        EXPECT_EQ(ctx->response().status, c.status);
        EXPECT_EQ(authCalls, c.reachesAuth ? 1 : 0);
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(ctx->response().headers.Get(name), value) << name;
        }
        std::vector<std::string> varies;
        for (const auto& field : ctx->response().headers.All()) {
            if (field.name == "Vary") {
                varies.push_back(field.value);
            }
        }
        ASSERT_FALSE(varies.empty());
        EXPECT_EQ(varies.front(), vary);
        if (c.status == 204) {
            EXPECT_EQ(varies.size(), 3u);
        }
    }
}

// A thrown type outside the std::exception hierarchy, so Recover must report it by type rather
// than by what().
struct Thrown {
    int code;
};

// Both a std::exception and a thrown plain struct must end as a JSON 500 that drops everything the
// handler wrote, its headers included. CORS sits outside Recover and still adds its header. The
// recovery logger gets one record with the marker and the exception text or type name. After a
// newline comes a non-empty stack trace capped at kRecoverStackBytes, and the App logger adds the
// second line.
TEST(Recover, EscapedFailuresAreLoggedAndAnswered500) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        web::App app;
        std::vector<std::string> logged;
        app.SetLogger([&](const std::string& line) { logged.push_back(line); });
        app.Use(web::CORS());
        app.Use(web::Recover([&](const std::string& line) { logged.push_back(line); }));
        app.Add("GET", "/boom", [variant](web::Context& ctx) -> utils::Status {
            ctx.response().headers.Set("X-Half-Done", "1");
            ctx.String(200, "partial answer");
            if (variant == 0) {
                throw std::runtime_error("boom in handler");
            }
            throw Thrown{42};
        });
        auto ctx = Serve(app, FakeRequest{.target = "/boom", .headers = {{"Origin", "http://x"}}});
        EXPECT_EQ(ctx->response().status, 500);
        EXPECT_EQ(ctx->response().body, R"({"message":"Internal Server Error"})");
        EXPECT_EQ(ctx->response().headers.Get("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(ctx->response().headers.Has("X-Half-Done"));
        ASSERT_EQ(logged.size(), 2u);  // the recovery record, then the 500 itself
        EXPECT_NE(logged[0].find("[PANIC RECOVER]"), std::string::npos);
        EXPECT_NE(logged[0].find(variant == 0 ? "boom in handler" : "Thrown"), std::string::npos);
        size_t traceStart = logged[0].find('\n');
        ASSERT_NE(traceStart, std::string::npos);
        EXPECT_GT(logged[0].size() - traceStart, 1u);
        EXPECT_LE(logged[0].size() - traceStart - 1, web::kRecoverStackBytes);
    }
}

// Without Recover, an exception from middleware is still caught inside Serve and answered with a
// generic 500, and its message reaches the App logger exactly once.
TEST(Recover, ServeNeverThrowsEvenWithoutRecover) {
    web::App app;
    std::vector<std::string> logged;
    app.SetLogger([&](const std::string& line) { logged.push_back(line); });
    app.Use([](web::Context&, const web::Next&) -> utils::Status {
        throw std::logic_error("middleware bug");
    });
    app.Add("GET", "/", [](web::Context&) { return utils::Status(); });
    auto ctx = Serve(app, FakeRequest{});
    EXPECT_EQ(ctx->response().status, 500);
    EXPECT_EQ(ctx->response().body, R"({"message":"Internal Server Error"})");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("middleware bug"), std::string::npos);
}

}  // namespace
