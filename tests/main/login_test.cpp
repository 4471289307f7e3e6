/*
 * Tests authentication with a canned firmware on fixed port 9080. The firmware accepts a user
 * check only when the request head carries one of three known Basic credentials. The fixture puts
 * trivial handlers behind the auth middleware next to the login, islogin and logout handlers, and
 * requests are sent with a chosen Authorization, Cookie and peer address. Suite setup sets the
 * signing key and API password before any test and enters a private network namespace, otherwise
 * each test is skipped. The credential cache is cleared per test, userChecks counts firmware round
 * trips, and token tests call MakeToken and TokenValid directly or craft tokens with libjwt.
 */
#include "main/login.hpp"

#include <gtest/gtest.h>
#include <jwt.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "utils/base64.hpp"
#include "web_support.hpp"

namespace {

using testsupport::CannedHttpServer;
using Clock = std::chrono::system_clock;

// Must equal the MIVRA_TOKEN_KEY value set in SetUpTestSuite, so tokens crafted with it count as
// correctly signed.
constexpr const char* kKey = "test-signing-key";

// The firmware's user check: admin/admin and api/internal are users.
std::string userCheck(const std::string& request) {
    // Only an exact "Authorization: Basic <base64>" line ending in CRLF matches. A client that
    // sent bare base64 therefore succeeds only if the service rewrites it into Basic form. "u:p%"
    // must reach the firmware exactly as typed.
    std::string head = CannedHttpServer::Head(request);
    for (const char* pair : {"admin:admin", "api:internal", "u:p%"}) {
        if (head.find("Authorization: Basic " + utils::Base64Encode(pair) + "\r\n") !=
            std::string::npos) {
            return R"({"id":1,"error":null,"result":[{"key":"admin"}]})";
        }
    }
    // A non-JSON reply, which the middleware treats as a refused user (401 in the cases below).
    return "401 Unauthorized\n";
}

class LoginTest : public ::testing::Test {
  protected:
    // Runs once before any SetUp. If the namespace cannot be entered, the reason is printed once
    // here and each test skips itself.
    static void SetUpTestSuite() {
        // Secrets are read once per process: both suites set both.
        setenv("MIVRA_TOKEN_KEY", "test-signing-key", 1);
        setenv("MIVRA_API_PASSWORD", "internal", 1);
        std::string why;
        privateNetwork = testsupport::EnterPrivateNetwork(&why);
        if (!privateNetwork) {
            std::fprintf(stderr, "no private network: %s\n", why.c_str());
        }
    }

    void SetUp() override {
        if (!privateNetwork) {
            GTEST_SKIP() << "needs a network namespace of its own (root) for port 9080";
        }
        // The credential cache lives for the whole process, so without this a login cached by an
        // earlier test would skip the firmware check.
        mivra::Credentials().Clear();
        firmware = std::make_unique<CannedHttpServer>(userCheck, 9080);
        // These routes are added before Use, yet the 401 cases below show /json_rpc and /api still
        // pass through the middleware.
        for (const char* p : {"/json_rpc", "/api/:apinm", "/hostname", "/project_test"}) {
            app.Add("GET", p, ok);
        }
        app.Use(mivra::AuthMiddleware());
        app.Add("POST", "/login", mivra::loginHandler);
        app.Add("GET", "/islogin", mivra::isloginHandler);
        app.Add("POST", "/logout", mivra::logoutHandler);
    }

    static utils::Status ok(web::Context& ctx) {
        ctx.String(200, "ok");
        return {};
    }

    // Every request claims loopback and another address in the forwarding headers. The cases that
    // differ only by peer show the connection address, not these headers, decides the outcome.
    web::Response get(const std::string& path, const std::string& authorization,
                      const std::string& peer = "10.0.0.2", const std::string& cookie = "") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!authorization.empty()) {
            headers.emplace_back("Authorization", authorization);
        }
        if (!cookie.empty()) {
            headers.emplace_back("Cookie", cookie);
        }
        headers.emplace_back("X-Forwarded-For", "198.18.1.10");
        headers.emplace_back("X-Real-IP", "127.0.0.1");
        return testsupport::Serve(app, "GET", path, "", headers, peer);
    }

    // Each firmware request here is one user check, because nothing else in these tests calls the
    // firmware.
    size_t userChecks() { return firmware->requests().size(); }

    static bool privateNetwork;
    std::unique_ptr<CannedHttpServer> firmware;
    web::App app;
};

bool LoginTest::privateNetwork = false;

std::string b64(const char* pair) {
    return utils::Base64Encode(pair);
}

TEST_F(LoginTest, AuthorizationForms) {
    struct Case {
        const char* path;
        std::string authorization;
        const char* peer;
        int status;
    };
    const Case cases[] = {
        {"/json_rpc", b64("admin:admin"), "10.0.0.2", 200},
        {"/json_rpc", b64("admin:wrong"), "10.0.0.2", 401},
        {"/json_rpc", "Basic " + b64("admin:admin"), "10.0.0.2", 200},
        {"/json_rpc", "basic " + b64("admin:admin"), "10.0.0.2", 200},
        {"/json_rpc", "Basic !!!!", "10.0.0.2", 500},
        {"/json_rpc", "Basic " + b64("nocolon"), "10.0.0.2", 401},
        {"/json_rpc", b64("nocolon"), "10.0.0.2", 401},
        {"/json_rpc", "", "10.0.0.2", 401},
        {"/json_rpc", "Bearer junk", "10.0.0.2", 401},
        {"/api/x.get", b64("api:internal"), "198.18.1.10", 200},
        {"/api/x.get", b64("api:internal"), "127.0.0.1", 401},
        {"/json_rpc", b64("u:p%"), "10.0.0.2", 200},
        {"/json_rpc", b64((std::string(32, 'a') + ":admin").c_str()), "10.0.0.2", 401},
        {"/hostname", "", "10.0.0.2", 200},
        {"/project_test", "", "127.0.0.1", 200},
        {"/project_test", "", "10.0.0.2", 401},
        {"/project_test", b64("admin:admin"), "10.0.0.2", 401},
        {"/project_test", "Basic " + b64("admin:admin"), "10.0.0.2", 200},
    };
    for (const Case& c : cases) {
        web::Response r = get(c.path, c.authorization, c.peer);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.authorization << " from " << c.peer;
        // Every refusal has the same JSON body and no WWW-Authenticate header.
        if (r.status == 401) {
            EXPECT_EQ(r.body, R"({"message":"Unauthorized"})");
            EXPECT_FALSE(r.headers.Has("WWW-Authenticate"));
        }
    }
}

// A successful check is cached, so repeating the same credentials skips the firmware. A different
// password for the same user is checked again and fails. Clear forces a new check. A 32-character
// name is refused before any check, so the count stays at 3.
TEST_F(LoginTest, CacheAvoidsSecondCheckUntilCleared) {
    EXPECT_EQ(get("/json_rpc", b64("admin:admin")).status, 200);
    EXPECT_EQ(userChecks(), 1u);
    EXPECT_EQ(get("/json_rpc", b64("admin:admin")).status, 200);
    EXPECT_EQ(userChecks(), 1u);
    EXPECT_EQ(get("/json_rpc", b64("admin:other")).status, 401) << "a different password is asked";
    EXPECT_EQ(userChecks(), 2u);
    mivra::Credentials().Clear();
    EXPECT_EQ(get("/json_rpc", b64("admin:admin")).status, 200);
    EXPECT_EQ(userChecks(), 3u);
    (void)get("/json_rpc", b64((std::string(32, 'a') + ":x").c_str()));
    EXPECT_EQ(userChecks(), 3u) << "over-long names never reach the firmware";
}

// Builds a token from raw claims JSON with libjwt, choosing the algorithm by name; "none" with an
// empty key yields an unsigned token. Returns an empty string when encoding gives nothing.
std::string craft(const char* alg, const std::string& key, const std::string& claims) {
    jwt_t* j = nullptr;
    jwt_new(&j);
    jwt_add_grants_json(j, claims.c_str());
    jwt_set_alg(j, jwt_str_alg(alg), reinterpret_cast<const unsigned char*>(key.data()),
                static_cast<int>(key.size()));
    char* s = jwt_encode_str(j);
    std::string out = s != nullptr ? s : "";
    std::free(s);
    jwt_free(j);
    return out;
}

TEST_F(LoginTest, TokenValidity) {
    auto now = Clock::now();
    int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // t is now in whole seconds, and exp is set 100 s ahead, so only the extra claim under test
    // decides validity.
    auto claims = [&](const std::string& extra) {
        return "{\"name\":\"admin\",\"exp\":" + std::to_string(t + 100) + extra + "}";
    };
    struct Case {
        std::string token;
        bool valid;
        const char* what;
    };
    // MakeToken tokens pass at 47 hours old and fail at 49. HS384 and HS512 with the right key
    // pass. A wrong key, alg none, nbf or iat 60 s ahead, or a missing exp all fail, while an iat
    // 60 s in the past passes.
    const Case cases[] = {
        {mivra::MakeToken("admin", now), true, "fresh"},
        {mivra::MakeToken("admin", now - std::chrono::hours(47)), true, "47 hours old"},
        {mivra::MakeToken("admin", now - std::chrono::hours(49)), false, "49 hours old"},
        {craft("HS384", kKey, claims("")), true, "HS384"},
        {craft("HS512", kKey, claims("")), true, "HS512"},
        {craft("HS256", "other key", claims("")), false, "wrong key"},
        {craft("none", "", claims("")), false, "alg none"},
        {craft("HS256", kKey, claims(",\"nbf\":" + std::to_string(t + 60))), false, "nbf ahead"},
        {craft("HS256", kKey, claims(",\"iat\":" + std::to_string(t + 60))), false, "iat ahead"},
        {craft("HS256", kKey, claims(",\"iat\":" + std::to_string(t - 60))), true, "iat past"},
        {craft("HS256", kKey, "{\"name\":\"admin\"}"), false, "no exp"},
        {"a.b.c", false, "garbage"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mivra::TokenValid(c.token, now), c.valid) << c.what;
    }
}

// Expiry is 64-bit: tokens made past January 2038 live their 48 hours.
TEST_F(LoginTest, TokenTimesPast2038) {
    const Clock::time_point made{std::chrono::seconds(2208988800)};  // 2040-01-01
    std::string token = mivra::MakeToken("admin", made);
    EXPECT_TRUE(mivra::TokenValid(token, made + std::chrono::hours(47)));
    EXPECT_FALSE(mivra::TokenValid(token, made + std::chrono::hours(49)));
    // A token made at the real current time is invalid when checked at the 2040 instant, long
    // after its expiry.
    EXPECT_FALSE(mivra::TokenValid(mivra::MakeToken("admin", Clock::now()), made));
}

// A wrong JSON password gives 401. For the form login, the body credentials are used, because the
// query pair x/y would be refused. The token is returned in the body and set as an HttpOnly cookie
// with an expiry.
TEST_F(LoginTest, LoginTokenCookieAndLogout) {
    web::Response bad =
        testsupport::Serve(app, "POST", "/login", R"({"username":"admin","password":"nope"})",
                           {{"Content-Type", "application/json"}});
    EXPECT_EQ(bad.status, 401);

    web::Response r = testsupport::Serve(app, "POST", "/login?username=x&password=y",
                                         "username=admin&password=admin",
                                         {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body["result"], "login successful");
    std::string token = body["token"];
    std::string setCookie(r.headers.Get("Set-Cookie"));
    EXPECT_EQ(setCookie.rfind("access_token=" + token, 0), 0u) << setCookie;
    EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
    EXPECT_NE(setCookie.find("Expires="), std::string::npos) << setCookie;

    EXPECT_EQ(get("/json_rpc", "Bearer " + token).status, 200);
    EXPECT_EQ(get("/json_rpc", "", "10.0.0.2", "access_token=" + token).status, 200);
    // When a cookie is present it decides alone, so a bad cookie defeats a valid Bearer token.
    // Basic credentials, however, still pass alongside the bad cookie.
    EXPECT_EQ(get("/json_rpc", "Bearer " + token, "10.0.0.2", "access_token=bad").status, 401)
        << "the cookie alone decides";
    EXPECT_EQ(
        get("/json_rpc", "Basic " + b64("admin:admin"), "10.0.0.2", "access_token=bad").status,
        200);

    auto islogin = [&](const std::string& cookie) {
        return testsupport::Serve(app, "GET", "/islogin", "", {{"Cookie", cookie}}).body;
    };
    EXPECT_EQ(islogin("access_token=" + token), "{ \"result\": \"OK\" }");
    EXPECT_EQ(islogin("access_token=bad"), "{ \"result\": \"ERROR\" }");
    EXPECT_EQ(islogin(""), "{ \"result\": \"ERROR\" }");

    // Logout without a cookie gives 500. With the token cookie it succeeds and expires the cookie
    // through Max-Age=0.
    EXPECT_EQ(testsupport::Serve(app, "POST", "/logout", "").status, 500);
    web::Response out =
        testsupport::Serve(app, "POST", "/logout", "", {{"Cookie", "access_token=" + token}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{ \"result\": \"logout successful\" }");
    EXPECT_NE(std::string(out.headers.Get("Set-Cookie")).find("Max-Age=0"), std::string::npos);
}

// An unsupported content type gives 415 and malformed JSON gives 400. A POST with no body and no
// content type still logs in from the query string.
TEST_F(LoginTest, LoginBindingErrors) {
    web::Response r = testsupport::Serve(app, "POST", "/login", "username=admin",
                                         {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 415);
    r = testsupport::Serve(app, "POST", "/login", "{bad json",
                           {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400);
    r = testsupport::Serve(app, "POST", "/login?username=admin&password=admin", "");
    EXPECT_EQ(r.status, 200) << "query values alone suffice";
}

}  // namespace
