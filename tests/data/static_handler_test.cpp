#include "data/static_handler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"
#include "web/web.hpp"

namespace data {
// Declared here without a definition, so it is linked in from another translation unit; the
// fixture constructor builds fs_ from the span it returns.
std::span<const RawEntry> FixtureTable();
}

namespace {

std::string fixtureFile(const std::string& rel) {
    return testsupport::ReadFile(std::string(FIXTURE_DIR) + rel);
}

// Stands in for the request body: ReadAll ignores its limit and returns an empty string, so the
// handler never sees a body.
class NoBody : public web::BodyReader {
  public:
    utils::Result<std::string> ReadAll(uint64_t) override { return std::string(); }
};

struct Call {
    std::string method = "GET";
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
};

class StaticHandlerTest : public ::testing::Test {
  protected:
    StaticHandlerTest() : fs_(data::FixtureTable()) {
        app_.Add("GET", "/*", data::StaticHandler(fs_));
    }

    // Target gets a question mark only when query is non-empty, so path "/static/img" with query
    // "v=2" becomes "/static/img?v=2". Headers are added in list order, and the response is copied
    // out of the context after Serve returns.
    web::Response serve(const Call& call) {
        web::Request req;
        req.method = call.method;
        req.path = call.path;
        req.rawQuery = call.query;
        req.target = call.path + (call.query.empty() ? "" : "?" + call.query);
        req.remoteAddr = "127.0.0.1";
        for (const auto& [name, value] : call.headers) {
            req.headers.Add(name, value);
        }
        web::Context ctx(std::move(req), std::make_unique<NoBody>(), 1024);
        app_.Serve(ctx);
        return ctx.response();
    }

    web::Response get(const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        return serve(Call{"GET", path, "", std::move(headers)});
    }

    // Keep fs_ declared before app_. Members are destroyed in reverse order, so app_, whose route
    // was built from fs_, goes first.
    data::FS fs_;
    web::App app_;
};

TEST_F(StaticHandlerTest, ServesFilesAndDirectories) {
    const std::string index = fixtureFile("/index.html");
    struct Case {
        std::string path;
        int status;
        std::string type;
        std::string body;  // exact, or "" with `contains` set
        std::string contains;
    };
    // Listings are expected with "charset=UTF-8" and files with "charset=utf-8". The comparison is
    // byte for byte, so the casing matters. A path that climbs above the root is cleaned, not
    // refused, and a dotted name answers the same JSON 404 as an absent file.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", index, ""},
        {"/index.html", 200, "text/html; charset=utf-8", index, ""},
        {"/../static/../index.html", 200, "text/html; charset=utf-8", index, ""},
        {"/static/app.js", 200, "text/javascript; charset=utf-8", fixtureFile("/static/app.js"),
         ""},
        {"/static/img/dot.png", 200, "image/png", fixtureFile("/static/img/dot.png"), ""},
        {"/static/noise.bin", 200, "application/octet-stream", fixtureFile("/static/noise.bin"),
         ""},
        {"/static/empty.txt", 200, "text/plain; charset=utf-8", "", ""},
        {"/static/", 200, "text/html; charset=UTF-8", "", "<a href=\"img/\">img/</a>"},
        {"/static/sub/", 200, "text/html; charset=UTF-8", "", "<a href=\"page.html\">"},
        {"/static/nothing.js", 404, "application/json; charset=UTF-8", R"({"message":"Not Found"})",
         ""},
        {"/static/.hidden", 404, "application/json; charset=UTF-8", R"({"message":"Not Found"})",
         ""},
    };
    for (const auto& c : cases) {
        web::Response r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.path;
        // An empty contains means an exact body match; otherwise only the substring is searched
        // for, and the whole body is printed on failure.
        if (c.contains.empty()) {
            EXPECT_EQ(r.body, c.body) << c.path;
        } else {
            EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path << ": " << r.body;
        }
    }
}

TEST_F(StaticHandlerTest, DirectoryWithoutSlashRedirectsToItsCleanPath) {
    struct Case {
        std::string path;
        std::string query;
        std::string location;
    };
    // The expected location is the cleaned directory path plus a slash, then the query after a
    // question mark when there is one: "/static/img" with "v=2" gives "/static/img/?v=2".
    const Case cases[] = {
        {"/static", "", "/static/"},
        {"/static/img", "v=2", "/static/img/?v=2"},
        // Never a location that a browser would read as another host.
        {"//static", "", "/static/"},
        {"/./static/../static", "", "/static/"},
    };
    for (const auto& c : cases) {
        web::Response r = serve(Call{"GET", c.path, c.query, {}});
        EXPECT_EQ(r.status, 301) << c.path;
        EXPECT_EQ(r.headers.Get("Location"), c.location) << c.path;
    }
}

TEST_F(StaticHandlerTest, HonoursOneByteRange) {
    struct Case {
        std::string file;
        std::string range;
        int status;
        int64_t start;  // of the expected body
        int64_t length;
        std::string contentRange;
    };
    const std::string js = "/static/app.js";      // stored compressed
    const std::string bin = "/static/noise.bin";  // stored as is
    const int64_t jsSize = 100006;
    // The expected body is the file's bytes from start to start + length, so for app.js the
    // handler must slice the plain content. Using the 100006-byte size: "-6" starts at 100006 - 6
    // = 100000, and "99990-200000" is clamped to end at 100005, which gives 16 bytes. A suffix
    // longer than the file returns all of it with 206. A start at or past the size, or a zero
    // suffix, gives 416. Malformed, multiple or non-byte ranges fall back to the whole file with
    // 200.
    const Case cases[] = {
        {js, "bytes=0-9", 206, 0, 10, "bytes 0-9/100006"},
        {js, "bytes=70000-70009", 206, 70000, 10, "bytes 70000-70009/100006"},
        {js, "bytes=100000-", 206, 100000, 6, "bytes 100000-100005/100006"},
        {js, "bytes=-6", 206, 100000, 6, "bytes 100000-100005/100006"},
        {js, "bytes=99990-200000", 206, 99990, 16, "bytes 99990-100005/100006"},
        {js, "bytes=-200000", 206, 0, jsSize, "bytes 0-100005/100006"},
        {js, "bytes=100006-", 416, 0, 0, "bytes */100006"},
        {js, "bytes=-0", 416, 0, 0, "bytes */100006"},
        {js, "bytes=5-2", 200, 0, jsSize, ""},      // invalid: ignored
        {js, "bytes=0-1,5-6", 200, 0, jsSize, ""},  // several: whole file
        {js, "items=0-1", 200, 0, jsSize, ""},      // other unit
        {js, "bytes=x-1", 200, 0, jsSize, ""},
        {bin, "bytes=500-", 206, 500, 12, "bytes 500-511/512"},
        {bin, "bytes=512-", 416, 0, 0, "bytes */512"},
        {"/static/empty.txt", "bytes=0-", 200, 0, 0, ""},
    };
    for (const auto& c : cases) {
        web::Response r = get(c.file, {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.file << " " << c.range;
        EXPECT_EQ(r.headers.Get("Content-Range"), c.contentRange) << c.range;
        // A 416 body is not checked, only its Content-Range. The empty file shows that a range
        // over zero bytes is ignored with 200 rather than refused.
        if (c.status != 416) {
            std::string want = fixtureFile(c.file).substr(static_cast<size_t>(c.start),
                                                          static_cast<size_t>(c.length));
            EXPECT_EQ(r.body, want) << c.file << " " << c.range;
        }
    }
}

TEST_F(StaticHandlerTest, ConditionalRequests) {
    // Last-Modified from a plain GET is reused as the validator. The same date gives 304 with no
    // body but still carries the header, the epoch gives a full 200, and an unparsable date is
    // ignored.
    web::Response first = get("/static/app.js");
    const std::string lastModified(first.headers.Get("Last-Modified"));
    ASSERT_FALSE(lastModified.empty());
    EXPECT_EQ(first.headers.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(data::ParseHTTPDate(lastModified).has_value(), true);

    web::Response same = get("/static/app.js", {{"If-Modified-Since", lastModified}});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(same.headers.Get("Last-Modified"), lastModified);

    web::Response older =
        get("/static/app.js", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
    EXPECT_EQ(older.status, 200);
    EXPECT_EQ(older.body.size(), 100006u);

    web::Response garbage = get("/static/app.js", {{"If-Modified-Since", "yesterday"}});
    EXPECT_EQ(garbage.status, 200);

    // A range only against the version the client holds.
    web::Response match =
        get("/static/app.js", {{"Range", "bytes=0-3"}, {"If-Range", lastModified}});
    EXPECT_EQ(match.status, 206);
    // An If-Range date that differs from Last-Modified drops the Range, so this request gets all
    // 100006 bytes with 200.
    web::Response stale = get(
        "/static/app.js", {{"Range", "bytes=0-3"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), 100006u);
}

TEST_F(StaticHandlerTest, HeadIsServedByTheGetRoute) {
    // HEAD reaches the GET route and gets the same status and Content-Type. Its 404 carries an
    // empty body, unlike the JSON body of a GET 404.
    web::Response r = serve(Call{"HEAD", "/static/app.js", "", {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    web::Response missing = serve(Call{"HEAD", "/nothing", "", {}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
}

TEST(HTTPDate, FormatsAndParsesWithoutTimeT) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1621902686, "Tue, 25 May 2021 00:31:26 GMT"},
        {2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past a 32-bit time_t
        {4102444800LL, "Fri, 01 Jan 2100 00:00:00 GMT"},
    };
    // Each second count must format to its text and parse back to the same count.
    for (const auto& [secs, text] : cases) {
        EXPECT_EQ(data::FormatHTTPDate(secs), text);
        EXPECT_EQ(data::ParseHTTPDate(text), secs) << text;
    }
    // Parsing is strict: GMT only, real calendar days, hours below 24, known three-letter months,
    // the day-month-year form and an unsigned day. Each of these texts must therefore give no
    // value.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 24:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                            "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, +6 Nov 1994 08:49:37 GMT"}) {
        EXPECT_FALSE(data::ParseHTTPDate(bad).has_value()) << bad;
    }
}

TEST(ContentType, ByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"APP.JS", "text/javascript; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"logo.svg", "image/svg+xml"},
        {"f.woff2", "font/woff2"},
        {"README", "application/octet-stream"},
        {"x.unknown", "application/octet-stream"},
    };
    // The extension is matched regardless of case, as APP.JS shows. A name with no extension or an
    // unknown one gets application/octet-stream.
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(data::ContentTypeFor(name), type) << name;
    }
}

}  // namespace
