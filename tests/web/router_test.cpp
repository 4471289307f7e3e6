/*
 * Checks how web::App routes requests, through Serve and FakeRequest and without sockets. Every
 * route here is built by echoRoute, which answers with the pattern it matched and the parameters
 * it pulled out. A table of method and target cases can then compare the router's choice as JSON.
 * The cases cover literal over parameter over wildcard, backtracking, matching per method, 405
 * with an Allow list, and 404/405 bodies that come after the middleware chain has run. The death
 * tests check that conflicting or malformed route tables end the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fake_request.hpp"
#include "web/web.hpp"

namespace {

using webtest::FakeRequest;
using webtest::Serve;

// Answers with the matched pattern and parameters, so the table below can
// see what the router chose.
web::Handler echoRoute(std::vector<std::string> params) {
    // The parameter names are captured by value, so the handler keeps its own copy after the
    // vector argument is gone. For "*", Param gives the rest of the path after the wildcard's
    // prefix: "/static/css/x.css" yields "css/x.css".
    return [params](web::Context& ctx) -> utils::Status {
        nlohmann::json out = {{"pattern", ctx.RoutePattern()}};
        for (const std::string& name : params) {
            out[name] = ctx.Param(name);
        }
        // The test parses this body and compares whole objects, so an extra or missing parameter
        // key fails the case.
        ctx.JSON(200, out.dump());
        return {};
    };
}

void addServiceRoutes(web::App& app) {
    for (const char* path : {"/api/service", "/api/v1/service", "/json_rpc"}) {
        app.Add("POST", path, echoRoute({}));
    }
    app.Add("GET", "/config/icfg_conf_download", echoRoute({}));
    app.Add("POST", "/config/icfg_conf_download", echoRoute({}));
    app.Add("GET", "/api/:apinm", echoRoute({"apinm"}));
    app.Add("GET", "/stats", echoRoute({}));
    app.Add("GET", "/cgi-bin/", echoRoute({}));
    app.Add("GET", "/*", echoRoute({"*"}));
    app.Add("POST", "/upload", echoRoute({}));
    app.Add("GET", "/users/:id/files/:name", echoRoute({"id", "name"}));
    app.Add("POST", "/users/:uid/files/:file", echoRoute({"uid", "file"}));
    app.Add("GET", "/static/*", echoRoute({"*"}));
    // Together with /a/:x/d this forces backtracking: "/a/b/d" first follows the literal b, finds
    // no d below it and returns to the parameter.
    app.Add("GET", "/a/b/c", echoRoute({}));
    app.Add("GET", "/a/:x/d", echoRoute({"x"}));
}

// One table row. The status is compared first; expect holds a JSON object for 200 and a plain
// string, the Allow value, for 405.
struct RouteCase {
    std::string method;
    std::string target;
    int status;
    // For 200: the pattern and parameters; for 405: the Allow header.
    nlohmann::json expect;
};

TEST(Router, ServiceTableAndPriorities) {
    web::App app;
    addServiceRoutes(app);
    const std::vector<RouteCase> cases = {
        {"GET", "/api/system.info", 200, {{"pattern", "/api/:apinm"}, {"apinm", "system.info"}}},
        // A literal route of another method does not hide the parameter.
        {"GET", "/api/service", 200, {{"pattern", "/api/:apinm"}, {"apinm", "service"}}},
        {"POST", "/api/service", 200, {{"pattern", "/api/service"}}},
        {"POST", "/api/v1/service", 200, {{"pattern", "/api/v1/service"}}},
        {"GET", "/api/v1/service", 200, {{"pattern", "/*"}, {"*", "api/v1/service"}}},
        // A parameter never matches an empty segment.
        {"GET", "/api/", 200, {{"pattern", "/*"}, {"*", "api/"}}},
        {"GET", "/api/a%20b", 200, {{"pattern", "/api/:apinm"}, {"apinm", "a b"}}},
        {"GET", "/cgi-bin/", 200, {{"pattern", "/cgi-bin/"}}},
        {"GET", "/cgi-bin/x", 200, {{"pattern", "/*"}, {"*", "cgi-bin/x"}}},
        {"GET", "/cgi-bin", 200, {{"pattern", "/*"}, {"*", "cgi-bin"}}},
        {"GET", "/", 200, {{"pattern", "/*"}, {"*", ""}}},
        {"GET", "/index.html?x=1", 200, {{"pattern", "/*"}, {"*", "index.html"}}},
        {"GET", "/upload", 200, {{"pattern", "/*"}, {"*", "upload"}}},
        {"HEAD", "/stats", 200, {{"pattern", "/stats"}}},
        {"GET",
         "/users/7/files/a.txt",
         200,
         {{"pattern", "/users/:id/files/:name"}, {"id", "7"}, {"name", "a.txt"}}},
        {"POST",
         "/users/7/files/a.txt",
         200,
         {{"pattern", "/users/:uid/files/:file"}, {"uid", "7"}, {"file", "a.txt"}}},
        {"GET", "/a/b/c", 200, {{"pattern", "/a/b/c"}}},
        // The literal "b" leads nowhere for ".../d": back to the parameter.
        {"GET", "/a/b/d", 200, {{"pattern", "/a/:x/d"}, {"x", "b"}}},
        {"GET", "/a/b/e", 200, {{"pattern", "/*"}, {"*", "a/b/e"}}},
        {"GET", "/static/css/x.css", 200, {{"pattern", "/static/*"}, {"*", "css/x.css"}}},
        {"GET", "/static/", 200, {{"pattern", "/static/*"}, {"*", ""}}},
        {"DELETE", "/index.html", 405, "GET, HEAD"},
        {"POST", "/nothing", 405, "GET, HEAD"},
        {"PUT", "/json_rpc", 405, "GET, HEAD, POST"},
        {"GET", "/json_rpc", 200, {{"pattern", "/*"}, {"*", "json_rpc"}}},
        {"OPTIONS", "/config/icfg_conf_download", 405, "GET, HEAD, POST"},
    };
    // SCOPED_TRACE labels any failure with the method and target, so the failing row can be found
    // in the table.
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto ctx = Serve(app, FakeRequest{.method = c.method, .target = c.target});
        // ASSERT ends the whole test on the first wrong status, because the later checks assume
        // the status is right; the body is printed since 404/405 bodies explain a miss.
        ASSERT_EQ(ctx->response().status, c.status) << ctx->response().body;
        // A 405 ran no route, so RoutePattern stays empty. HEAD appears wherever GET is
        // registered: "/json_rpc" has POST plus the catch-all GET, which gives "GET, HEAD, POST".
        if (c.status == 405) {
            EXPECT_EQ(ctx->response().headers.Get("Allow"), c.expect.get<std::string>());
            EXPECT_EQ(ctx->RoutePattern(), "");
            continue;
        }
        // A HEAD answer has no body, so only its status is checked; HEAD "/stats" reaches the GET
        // route.
        if (c.method != "HEAD") {
            EXPECT_EQ(nlohmann::json::parse(ctx->response().body), c.expect);
        }
    }
}

TEST(Router, UnmatchedAnswersAfterTheChain) {
    web::App app;
    app.Add("GET", "/only", echoRoute({}));
    int chainRuns = 0;
    // The middleware is added after the route and still runs for unmatched requests. Two requests,
    // a 404 and a 405, must give two runs.
    app.Use([&](web::Context& ctx, const web::Next& next) {
        ++chainRuns;
        return next(ctx);
    });
    auto missing = Serve(app, FakeRequest{.target = "/missing"});
    EXPECT_EQ(missing->response().status, 404);
    EXPECT_EQ(missing->response().body, R"({"message":"Not Found"})");
    EXPECT_EQ(missing->response().headers.Get("Content-Type"), web::kJSONContentType);
    auto wrongMethod = Serve(app, FakeRequest{.method = "POST", .target = "/only"});
    EXPECT_EQ(wrongMethod->response().status, 405);
    EXPECT_EQ(wrongMethod->response().body, R"({"message":"Method Not Allowed"})");
    EXPECT_EQ(chainRuns, 2);
}

TEST(RouterDeathTest, BrokenRouteTableStopsTheProcess) {
    // Under emulation the test binary cannot be exec'd again, which the
    // threadsafe style needs; the emulated run keeps the "fast" style that
    // MIVRA_EMULATOR's environment selects.
    if (std::getenv("MIVRA_EMULATOR") == nullptr) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    auto handler = echoRoute({});
    // Two parameters at the same position under one method are the same shape whatever they are
    // named, so the second Add must abort.
    EXPECT_DEATH(
        {
            web::App app;
            app.Add("GET", "/api/:apinm", handler);
            app.Add("GET", "/api/:other", handler);
        },
        "duplicate route");
    EXPECT_DEATH(
        {
            web::App app;
            app.Add("GET", "/x/*", handler);
            app.Add("GET", "/x/*", handler);
        },
        "duplicate route");
    // A pattern must start with '/', a '*' may only be its last segment, and it cannot name one
    // parameter twice. Each violation aborts in Add, not at request time.
    EXPECT_DEATH(web::App().Add("GET", "no-slash", handler), "must begin with /");
    EXPECT_DEATH(web::App().Add("GET", "/a/*/b", handler), "last segment");
    EXPECT_DEATH(web::App().Add("GET", "/a/:id/:id", handler), "repeated parameter");
}

// Duplicates are checked per method: the same shape under GET and PUT lives side by side, and each
// request gets the parameter name of its own method's route.
TEST(Router, SameShapeOnOtherMethodIsNoDuplicate) {
    web::App app;
    app.Add("GET", "/x/:a", echoRoute({"a"}));
    app.Add("PUT", "/x/:b", echoRoute({"b"}));
    auto put = Serve(app, FakeRequest{.method = "PUT", .target = "/x/1"});
    EXPECT_EQ(nlohmann::json::parse(put->response().body)["b"], "1");
}

}  // namespace
