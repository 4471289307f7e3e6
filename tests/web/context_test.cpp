/*
 * Exercises web::Context and its helpers without a network. Each test either builds a context from
 * a FakeRequest with MakeContext, or runs a whole web::App through Serve, then checks what the
 * context bound, parsed or wrote into its response. Table-driven cases under SCOPED_TRACE cover
 * body binding by content type, body size limits, form and query lookups, and request-target
 * parsing. They also cover multipart errors, cookie parsing and formatting, default error answers,
 * answer helpers and header handling. Lower-level routines in web::detail, such as SetTarget,
 * ParseMultipart and IMFFixdate, are called directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "fake_request.hpp"
#include "web/cookie.hpp"
#include "web/form.hpp"
#include "web/web.hpp"

namespace {

using webtest::FakeRequest;
using webtest::MakeContext;
using webtest::Serve;

// Header pairs reused by the binding and form cases; header names are matched case-insensitively,
// as the Headers test shows.
const std::pair<std::string, std::string> kJSONType{"Content-Type", "application/json"};
const std::pair<std::string, std::string> kFormType{"Content-Type",
                                                    "application/x-www-form-urlencoded"};

// Multipart body with boundary XyZ that packs several edge cases. It starts with a preamble before
// the first delimiter. A file part holds a line that starts with the boundary text but is not a
// delimiter, so it stays content. One field has an empty value. Bind and FormValue expect the
// preamble dropped, and the bound fields leave out the file part.
std::string multipartBody() {
    return "preamble to ignore\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"username\"\r\n\r\n"
           "multi user\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"../etc/x\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n"
           "line1\r\n--XyZnot-a-delimiter\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
           "\r\n"
           "--XyZ--\r\n";
}

// One Bind scenario: status 0 means Bind must succeed and expect is the whole bound object;
// otherwise expect is the exact error message string.
struct BindCase {
    std::string name;
    FakeRequest request;
    int status;             // 0: success
    nlohmann::json expect;  // bound object, or the error message
};

// Bind merges query parameters first and then the body decoded by Content-Type. A body key
// overwrites a query key ("username" becomes "a") while query-only keys survive ("extra"). Media
// types match regardless of case and parameters such as charset. Repeated urlencoded keys keep the
// first value ("a b", not "x"). An unknown or absent Content-Type with a body gives 415.
TEST(Bind, QueryThenBodyByContentType) {
    const std::vector<BindCase> cases = {
        {"json body wins over query",
         {.method = "POST",
          .target = "/login?username=q&extra=1",
          .headers = {kJSONType},
          .body = R"({"username":"a","password":"b","n":3})"},
         0,
         {{"username", "a"}, {"password", "b"}, {"n", 3}, {"extra", "1"}}},
        {"json with charset",
         {.method = "POST",
          .headers = {{"Content-Type", "Application/JSON; charset=utf-8"}},
          .body = R"({"a":"b"})"},
         0,
         {{"a", "b"}}},
        {"urlencoded form",
         {.method = "POST", .headers = {kFormType}, .body = "username=a+b&password=%21&username=x"},
         0,
         {{"username", "a b"}, {"password", "!"}}},
        {"multipart form",
         {.method = "POST",
          .headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
          .body = multipartBody()},
         0,
         {{"username", "multi user"}, {"empty", ""}}},
        {"query only, no body",
         {.target = "/?username=q&password=p+w"},
         0,
         {{"username", "q"}, {"password", "p w"}}},
        {"malformed json",
         {.method = "POST", .headers = {kJSONType}, .body = "{\"a\":"},
         400,
         "malformed JSON body"},
        {"json array",
         {.method = "POST", .headers = {kJSONType}, .body = "[1]"},
         400,
         "JSON body is not an object"},
        {"other content type",
         {.method = "POST", .headers = {{"Content-Type", "text/plain"}}, .body = "x"},
         415,
         "Unsupported Media Type"},
        {"no content type", {.method = "POST", .body = "x"}, 415, "Unsupported Media Type"},
        {"broken multipart",
         {.method = "POST",
          .headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
          .body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"},
         400,
         "multipart: unexpected end of body"},
    };
    for (const BindCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = MakeContext(c.request);
        // A fresh empty object per case, so no bound field carries over between cases.
        nlohmann::json into;
        utils::Status status = ctx->Bind(into);
        if (c.status == 0) {
            ASSERT_TRUE(status) << status.error().message;
            EXPECT_EQ(into, c.expect);
        } else {
            // On failure the error carries the HTTP status and the client-facing message, both
            // compared exactly.
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().status, c.status);
            EXPECT_EQ(status.error().message, c.expect.get<std::string>());
        }
    }
}

// The app-wide limit is 10 bytes while /big overrides it with 20 per route, and each limit is
// probed at exactly the size (accepted) and one byte over (413). The handler asks for the body
// twice, yet the reader must be hit once, so the context keeps the first read. The 413 reaches the
// client as the JSON message of the default error answer.
TEST(Body, ReadOnceAndBoundedByTheRouteLimit) {
    web::App app;
    app.SetDefaultBodyLimit(10);
    web::Handler echo = [](web::Context& ctx) -> utils::Status {
        auto body = ctx.Body();
        if (!body) {
            return body.error();
        }
        // Served from the kept body; reads staying at 1 proves the reader was not asked again.
        auto again = ctx.Body();
        ctx.String(200, *body + "|" + *again);
        return {};
    };
    app.Add("POST", "/small", echo);
    app.Add("POST", "/big", echo, web::RouteOptions{.bodyLimit = 20});
    int reads = 0;
    struct Case {
        std::string path;
        size_t size;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"/small", 10, 200}, {"/small", 11, 413}, {"/big", 20, 200}, {"/big", 21, 413}}) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.size));
        // Reset per case because the counter is shared through the pointer handed to FakeRequest.
        reads = 0;
        auto ctx = Serve(app, FakeRequest{.method = "POST",
                                          .target = c.path,
                                          .body = std::string(c.size, 'x'),
                                          .bodyReads = &reads});
        EXPECT_EQ(ctx->response().status, c.status);
        EXPECT_EQ(reads, 1);
        if (c.status == 413) {
            EXPECT_EQ(ctx->response().body, R"({"message":"Request Entity Too Large"})");
        }
    }
}

// FormValue looks in a urlencoded or multipart body first and falls back to the query string; a
// name found nowhere yields an empty string, not an error. A JSON body is not consulted, so the
// query value wins there.
TEST(FormValue, BodyFirstThenQueryAndFiles) {
    auto urlencoded = MakeContext({.method = "POST",
                                   .target = "/?a=query&q=only+query",
                                   .headers = {kFormType},
                                   .body = "a=body"});
    EXPECT_EQ(*urlencoded->FormValue("a"), "body");
    EXPECT_EQ(*urlencoded->FormValue("q"), "only query");
    EXPECT_EQ(*urlencoded->FormValue("none"), "");

    // The boundary parameter is quoted here, so the quotes must be stripped for the same body to
    // parse.
    auto multipart =
        MakeContext({.method = "POST",
                     .headers = {{"Content-Type", "multipart/form-data; boundary=\"XyZ\""}},
                     .body = multipartBody()});
    EXPECT_EQ(*multipart->FormValue("username"), "multi user");
    auto file = multipart->FormFile("file");
    ASSERT_TRUE(file) << file.error().message;
    // The filename comes back exactly as sent, with no path stripping.
    EXPECT_EQ(file->filename, "../etc/x");
    EXPECT_EQ(file->contentType, "application/octet-stream");
    // The CRLF just before the next delimiter is not content, but the inner CRLF and the
    // look-alike line are.
    EXPECT_EQ(file->content, "line1\r\n--XyZnot-a-delimiter");
    auto missing = multipart->FormFile("other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 0);  // answered 500 like other internal failures

    auto json = MakeContext(
        {.method = "POST", .target = "/?a=q", .headers = {kJSONType}, .body = R"({"a":"json"})"});
    EXPECT_EQ(*json->FormValue("a"), "q");
}

// Query parsing percent-decodes keys and values and turns '+' into a space. A pair with a bad
// escape yields nothing for its name ("b"), and an empty segment is skipped. A key without '='
// reads as empty. Duplicate keys keep the first value ("a" is "1"), and an encoded key is found by
// its decoded name. path and rawQuery hold the split target, with the query left encoded.
TEST(QueryParam, DecodesAndSkipsBrokenPairs) {
    auto ctx = MakeContext({.target = "/p?a=1&b=%zz&c=x+y%21&&d&a=2&%41=key"});
    EXPECT_EQ(ctx->QueryParam("a"), "1");
    EXPECT_EQ(ctx->QueryParam("b"), "");
    EXPECT_EQ(ctx->QueryParam("c"), "x y!");
    EXPECT_EQ(ctx->QueryParam("d"), "");
    EXPECT_EQ(ctx->QueryParam("A"), "key");
    EXPECT_EQ(ctx->request().path, "/p");
    EXPECT_EQ(ctx->request().rawQuery, "a=1&b=%zz&c=x+y%21&&d&a=2&%41=key");
}

// SetTarget accepts three forms. In origin form the path is decoded and the query kept raw. In
// absolute form scheme and authority are dropped and an empty path becomes "/". The asterisk form
// is kept as is. A bad escape, a relative path or an empty target fails with 400.
TEST(Target, FormsAndFailures) {
    struct Case {
        std::string target;
        bool ok;
        std::string path;
        std::string query;
    };
    for (const Case& c : std::vector<Case>{
             {"/a%2Fb/c%20d?x=%20", true, "/a/b/c d", "x=%20"},
             {"http://host:80/p/q?z=1", true, "/p/q", "z=1"},
             {"http://host", true, "/", ""},
             {"*", true, "*", ""},
             {"/bad%zzescape", false, "", ""},
             {"relative/path", false, "", ""},
             {"", false, "", ""},
         }) {
        SCOPED_TRACE(c.target);
        web::Request req;
        utils::Status status = web::detail::SetTarget(req, c.target);
        ASSERT_EQ(static_cast<bool>(status), c.ok);
        if (c.ok) {
            EXPECT_EQ(req.path, c.path);
            EXPECT_EQ(req.rawQuery, c.query);
        } else {
            EXPECT_EQ(status.error().status, 400);
        }
    }
}

// Each body must fail ParseMultipart with 400: an empty boundary, no delimiter at all, and a part
// header without a colon. So must a first delimiter line with extra characters after the boundary,
// and a part that never reaches a closing delimiter.
TEST(Multipart, MalformedBodiesAre400) {
    for (const auto& [body, boundary] : std::vector<std::pair<std::string, std::string>>{
             {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--b--", ""},
             {"no delimiter at all", "b"},
             {"--b\r\nno colon header\r\n\r\nv\r\n--b--", "b"},
             {"--bX\r\n\r\nv\r\n--b--", "b"},
             {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv", "b"},
         }) {
        SCOPED_TRACE(body);
        auto parsed = web::detail::ParseMultipart(body, boundary);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().status, 400);
    }
}

// Every Cookie header is parsed, whatever the case of its name. A quoted value is unquoted and a
// space inside a value is kept. A name containing a space is dropped, and a value holding a
// backslash is rejected. An empty value reads as an empty string, while an unknown name gives
// nullopt.
TEST(Cookies, ParseRequestCookies) {
    auto ctx = MakeContext({.headers = {{"Cookie", "a=1; bad name=2; access_token=\"tok.en\""},
                                        {"cookie", "b=x y; c=semi\\colon; d="}}});
    EXPECT_EQ(ctx->CookieValue("a"), "1");
    EXPECT_EQ(ctx->CookieValue("access_token"), "tok.en");
    EXPECT_EQ(ctx->CookieValue("b"), "x y");
    EXPECT_EQ(ctx->CookieValue("c"), std::nullopt);  // backslash is not a cookie octet
    EXPECT_EQ(ctx->CookieValue("d"), "");
    EXPECT_EQ(ctx->CookieValue("bad name"), std::nullopt);
    EXPECT_EQ(ctx->CookieValue("missing"), std::nullopt);
}

// SetCookie writes one Set-Cookie header with the attributes that are set, in the order Path,
// Max-Age, HttpOnly, Secure. Characters not allowed in values or paths (';' and '"' here) are
// removed, and a value with a space gets quoted. Max-Age 0 is still written, and an invalid name
// writes no header, which Get reads back as empty.
TEST(Cookies, SetCookieAttributes) {
    using namespace std::chrono;
    const sys_days day = year{2024} / 3 / 5;
    struct Case {
        web::Cookie cookie;
        std::string header;
    };
    auto cookie = [](std::string name, std::string value) {
        web::Cookie c;
        c.name = std::move(name);
        c.value = std::move(value);
        return c;
    };
    std::vector<Case> cases;
    web::Cookie expiring = cookie("access_token", "abc");
    // Expires is written in GMT as an IMF-fixdate, down to the second.
    expiring.expires = day + 13h + 7min + 9s;
    cases.push_back({expiring, "access_token=abc; Expires=Tue, 05 Mar 2024 13:07:09 GMT"});
    web::Cookie dropped = cookie("access_token", "abc");
    dropped.maxAge = 0;
    cases.push_back({dropped, "access_token=abc; Max-Age=0"});
    web::Cookie full = cookie("s", "v");
    full.path = "/p;x";
    full.maxAge = 60;
    full.httpOnly = true;
    full.secure = true;
    cases.push_back({full, "s=v; Path=/px; Max-Age=60; HttpOnly; Secure"});
    cases.push_back({cookie("q", "a b;\"c"), "q=\"a bc\""});
    cases.push_back({cookie("bad name", "v"), ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        auto ctx = MakeContext({});
        ctx->SetCookie(c.cookie);
        EXPECT_EQ(ctx->response().headers.Get("Set-Cookie"), c.header);
    }
}

// IMFFixdate is checked at the epoch, just past the 32-bit seconds overflow, and on a century year
// that is not a leap year. So weekday and calendar math must not depend on a 32-bit time_t or a
// plain divisible-by-four leap rule.
TEST(Cookies, IMFFixdateAcrossEpochs) {
    using namespace std::chrono;
    EXPECT_EQ(web::detail::IMFFixdate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(web::detail::IMFFixdate(sys_days{year{2038} / 1 / 19} + 3h + 14min + 8s),
              "Tue, 19 Jan 2038 03:14:08 GMT");
    EXPECT_EQ(web::detail::IMFFixdate(sys_days{year{2100} / 1 / 1}),
              "Fri, 01 Jan 2100 00:00:00 GMT");
}

// One default-error scenario: the error a handler returns, with status 0 meaning internal, then
// the expected HTTP status and exact body.
struct ErrorCase {
    std::string method;
    utils::Error error;
    int status;
    std::string body;
};

// The App turns a returned utils::Error into a JSON answer. A status given with the error passes
// through with its message. Status 0 becomes 500 with a generic message, and the real one goes
// only to the log. An empty message falls back to the reason phrase, control characters are
// JSON-escaped, and HEAD gets the status without a body. Headers set before failing are kept.
TEST(Errors, DefaultErrorAnswers) {
    const std::vector<ErrorCase> cases = {
        {"GET", utils::Fail("bad thing", 400), 400, R"({"message":"bad thing"})"},
        {"GET", utils::Fail("Unauthorized", 401), 401, R"({"message":"Unauthorized"})"},
        {"GET", utils::Fail("db password is hunter2"), 500,
         R"({"message":"Internal Server Error"})"},
        {"GET", utils::Fail("", 413), 413, R"({"message":"Request Entity Too Large"})"},
        {"GET", utils::Fail("quote \" and \x01", 400), 400, R"({"message":"quote \" and \u0001"})"},
        {"HEAD", utils::Fail("bad thing", 400), 400, ""},
        {"HEAD", utils::Fail("x"), 500, ""},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.method + " " + c.error.message);
        web::App app;
        std::vector<std::string> logged;
        // Captures log lines so the count shows whether the message was logged.
        app.SetLogger([&](const std::string& line) { logged.push_back(line); });
        app.Add("GET", "/", [&](web::Context& ctx) -> utils::Status {
            ctx.response().headers.Set("X-Kept", "1");
            return c.error;
        });
        auto ctx = Serve(app, FakeRequest{.method = c.method});
        EXPECT_EQ(ctx->response().status, c.status);
        EXPECT_EQ(ctx->response().body, c.body);
        EXPECT_EQ(ctx->response().headers.Get("X-Kept"), "1");
        if (c.method == "GET") {
            EXPECT_EQ(ctx->response().headers.Get("Content-Type"), web::kJSONContentType);
        }
        // Internal errors are not shown to the client but kept in the log.
        EXPECT_EQ(logged.size(), c.error.status == 0 ? 1u : 0u);
    }
}

// Each answer helper replaces the previous answer. Blob keeps binary bytes, NULs included, and
// leaves only its own Content-Type header. Redirect sets the status and Location with an empty
// body.
TEST(Answers, ContentTypesAndRedirect) {
    auto ctx = MakeContext({});
    ctx->String(201, "s");
    EXPECT_EQ(ctx->response().headers.Get("Content-Type"), "text/plain; charset=UTF-8");
    ctx->HTML(200, "<p>");
    EXPECT_EQ(ctx->response().headers.Get("Content-Type"), "text/html; charset=UTF-8");
    ctx->Blob(200, "application/octet-stream", std::string(3, '\0'));
    EXPECT_EQ(ctx->response().body.size(), 3u);
    EXPECT_EQ(ctx->response().headers.All().size(), 1u);
    ctx->Redirect(301, "/");
    EXPECT_EQ(ctx->response().status, 301);
    EXPECT_EQ(ctx->response().headers.Get("Location"), "/");
    EXPECT_EQ(ctx->response().body, "");
}

// Headers keeps insertion order and matches names case-insensitively, and Get returns the first
// value. Set drops every field of that name and appends one at the end, so the single Vary lands
// after X-Other as entry 1.
TEST(Headers, CaseInsensitiveAndOrdered) {
    web::Headers headers;
    headers.Add("Vary", "Origin");
    headers.Add("vary", "Access-Control-Request-Method");
    headers.Add("X-Other", "1");
    EXPECT_EQ(headers.Get("VARY"), "Origin");
    EXPECT_TRUE(headers.Has("x-other"));
    headers.Set("VARY", "*");
    ASSERT_EQ(headers.All().size(), 2u);
    EXPECT_EQ(headers.All()[1].value, "*");
    headers.Del("x-OTHER");
    EXPECT_FALSE(headers.Has("X-Other"));
}

}  // namespace
