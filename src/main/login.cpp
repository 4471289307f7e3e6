/*
 * Authenticates requests with the firmware's own user check and caches accepted pairs as HMACs
 * under a random per-process key. authSkipper decides per route: unprotected routes pass, and
 * protected ones pass with bare base64 credentials or a valid token from the cookie or a Bearer
 * header. Otherwise the basic-auth middleware calls auth, which tries the cache before asking the
 * firmware. Login asks the firmware directly, caches the pair and issues a token both in an
 * HttpOnly cookie and in the body.
 */
#include "main/login.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "qlog/qlog.hpp"
#include "utils/base64.hpp"
#include "utils/clock.hpp"
#include "vtssjrpc/vtssjrpc.hpp"

namespace mivra {
namespace {

using Clock = std::chrono::system_clock;

// Cache state: one lock around the table. The key of the keyed hash is
// random per process, so the table never holds anything a password could
// be recovered from offline without it, and dumps of it are useless later.
struct CacheState {
    std::mutex mu;
    std::map<std::string, std::string> digests;  // user → HMAC(password)
    unsigned char key[32];
    CacheState() { RAND_bytes(key, sizeof key); }
};

CacheState& cacheState() {
    static CacheState s;
    return s;
}

std::string digest(const CacheState& s, const std::string& password) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The output is the raw 32-byte SHA-256 HMAC, not hex, and entries are compared with
    // CRYPTO_memcmp.
    HMAC(EVP_sha256(), s.key, sizeof s.key, reinterpret_cast<const unsigned char*>(password.data()),
         password.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool protectedPattern(std::string_view p) {
    // These prefixes are matched against the route pattern, not the request path, so /api/:apinm
    // counts as protected.
    for (const char* prefix : {"/api/", "/json_rpc", "/config", "/firmware_upgrade", "/upload"}) {
        if (startsWith(p, prefix)) {
            return true;
        }
    }
    return false;
}

// The user interface sends the bare base64 of "user:password".
bool bareCredentialsAccepted(std::string_view header, web::Context& ctx) {
    auto decoded = utils::Base64Decode(header);
    if (!decoded) {
        qlog::Println("base64Decode error:", "illegal base64 data");
        return false;
    }
    auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return false;
    }
    // The user is everything before the first colon, so passwords may contain colons but user
    // names may not.
    auto ok = auth(decoded->substr(0, colon), decoded->substr(colon + 1), ctx);
    return ok && *ok;
}

// A request carrying the cookie is judged by the cookie's token alone.
std::string presentedToken(web::Context& ctx, std::string_view header) {
    if (auto cookie = ctx.CookieValue("access_token")) {
        return *cookie;
    }
    // Seven characters cover "Bearer" and its separator; a header of just those seven yields no
    // token.
    if (header.size() > 7 && startsWith(header, "Bearer")) {
        return std::string(header.substr(7));
    }
    return {};
}

web::Cookie tokenCookie(const web::Context& ctx, std::string value) {
    web::Cookie c;
    c.name = "access_token";
    c.value = std::move(value);
    c.httpOnly = true;
    // The cookie is marked Secure only when the request came over TLS, so plain-HTTP logins still
    // get a usable cookie.
    c.secure = ctx.request().tls;
    return c;
}

std::string textField(const nlohmann::json& record, const char* name) {
    auto it = record.find(name);
    return (it != record.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool withinBounds(const std::string& user, const std::string& password) {
    return user.size() <= kMaxCredentialBytes && password.size() <= kMaxCredentialBytes;
}

}  // namespace

bool CredentialCache::Holds(const std::string& user, const std::string& password) const {
    CacheState& s = cacheState();
    // The digest is computed before the lock is taken, which keeps the critical section short; the
    // length check must come first because CRYPTO_memcmp needs equal sizes.
    std::string d = digest(s, password);
    std::lock_guard lock(s.mu);
    auto it = s.digests.find(user);
    return it != s.digests.end() && it->second.size() == d.size() &&
           CRYPTO_memcmp(it->second.data(), d.data(), d.size()) == 0;
}

void CredentialCache::Store(const std::string& user, const std::string& password) {
    CacheState& s = cacheState();
    std::string d = digest(s, password);
    std::lock_guard lock(s.mu);
    s.digests[user] = std::move(d);
}

void CredentialCache::Clear() {
    CacheState& s = cacheState();
    std::lock_guard lock(s.mu);
    s.digests.clear();
}

size_t CredentialCache::Size() const {
    CacheState& s = cacheState();
    std::lock_guard lock(s.mu);
    return s.digests.size();
}

CredentialCache& Credentials() {
    static CredentialCache cache;
    return cache;
}

bool check_auth(const std::string& user, const std::string& password) {
    auto client = vtssjrpc::NewRPCClient(kUserCheckURL, user + ":" + password);
    // Each check uses a fresh connection with the pair under test as its credentials; a call error
    // or an empty result means rejection.
    client->SetKeepConnection(false);
    auto result = client->Call("users.config.global.get", nlohmann::json::array());
    return result && !result->empty();
}

utils::Result<bool> auth(const std::string& user, const std::string& password, web::Context& ctx) {
    if (!withinBounds(user, password)) {
        return false;
    }
    // The api account is refused from any address but the host's, before the cache is consulted.
    if (user == "api" && ctx.RealIP() != kHostAddress) {
        return false;
    }
    if (Credentials().Holds(user, password)) {
        return true;
    }
    // A cache miss costs one firmware round trip; a rejected pair is not cached, so a wrong
    // password is checked again each time.
    if (!check_auth(user, password)) {
        return false;
    }
    Credentials().Store(user, password);
    return true;
}

bool authSkipper(web::Context& ctx) {
    const std::string& pattern = ctx.RoutePattern();
    if (!protectedPattern(pattern)) {
        // Unprotected routes skip the check, except /project_test from anyone but the loopback
        // address, which is sent on to the basic check.
        return !(startsWith(pattern, "/project_test") && ctx.RealIP() != "127.0.0.1");
    }
    std::string_view header = ctx.request().headers.Get("Authorization");
    // A header that is neither Basic nor Bearer is taken as bare base64 credentials; a Basic
    // header goes to the token check and, if that fails, on to the basic check.
    if (!header.empty() && !startsWith(header, "Basic ") && !startsWith(header, "Bearer ")) {
        return bareCredentialsAccepted(header, ctx);
    }
    return TokenValid(presentedToken(ctx, header), utils::WallClock());
}

web::Middleware AuthMiddleware() {
    return basic_auth_custom::BasicAuthWithConfigCustom({authSkipper, auth, ""});
}

utils::Status loginHandler(web::Context& ctx) {
    nlohmann::json record = nlohmann::json::object();
    if (auto bound = ctx.Bind(record); !bound) {
        return bound;
    }
    std::string user = textField(record, "username");
    std::string password = textField(record, "password");
    if (!withinBounds(user, password) || !check_auth(user, password)) {
        return basic_auth_custom::Unauthorized();
    }
    Credentials().Store(user, password);
    Clock::time_point now = utils::WallClock();
    std::string token = MakeToken(user, now);
    web::Cookie cookie = tokenCookie(ctx, token);
    // The cookie expires kTokenLifetime after the same now that was passed to MakeToken.
    cookie.expires = now + kTokenLifetime;
    ctx.SetCookie(cookie);
    ctx.String(200, "{\"result\": \"login successful\", \"token\": \"" + token + "\"}");
    return {};
}

utils::Status isloginHandler(web::Context& ctx) {
    auto cookie = ctx.CookieValue("access_token");
    // Only the cookie is checked here; a Bearer header alone reports ERROR.
    bool valid = cookie && TokenValid(*cookie, utils::WallClock());
    ctx.String(200, valid ? "{ \"result\": \"OK\" }" : "{ \"result\": \"ERROR\" }");
    return {};
}

utils::Status logoutHandler(web::Context& ctx) {
    auto cookie = ctx.CookieValue("access_token");
    if (!cookie) {
        return utils::Fail("http: named cookie not present");
    }
    web::Cookie gone = tokenCookie(ctx, *cookie);
    // Max-Age 0 asks the browser to delete the cookie; the same name and attributes are sent so
    // that it replaces the existing one.
    gone.maxAge = 0;
    ctx.SetCookie(gone);
    ctx.String(200, "{ \"result\": \"logout successful\" }");
    return {};
}

}  // namespace mivra
