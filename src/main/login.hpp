// Login, tokens and request authentication. The service keeps no user table:
// a user is whoever the firmware accepts, and accepted pairs are cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "basic_auth_custom/basic_auth_custom.hpp"
#include "utils/result.hpp"
#include "web/web.hpp"

namespace mivra {

// User name → password of pairs the firmware accepted. Passwords are kept
// only as a keyed hash under a per-process random key.
class CredentialCache {
  public:
    bool Holds(const std::string& user, const std::string& password) const;
    void Store(const std::string& user, const std::string& password);
    void Clear();
    size_t Size() const;
};

CredentialCache& Credentials();

// Asks the firmware at the fixed loopback endpoint whether it accepts the
// pair: "users.config.global.get" must answer a non-empty result.
bool check_auth(const std::string& user, const std::string& password);

// The validator of the basic-auth middleware; never returns an error.
utils::Result<bool> auth(const std::string& user, const std::string& password, web::Context& ctx);

// The skipper: true when the request may go on without the basic check.
bool authSkipper(web::Context& ctx);

// The authentication middleware of the service.
web::Middleware AuthMiddleware();

// Login tokens: HS256 JSON Web Tokens with the claims "name" and "exp".
inline constexpr std::chrono::hours kTokenLifetime{48};
std::string MakeToken(const std::string& user, std::chrono::system_clock::time_point now);
bool TokenValid(const std::string& token, std::chrono::system_clock::time_point now);

utils::Status loginHandler(web::Context& ctx);
utils::Status isloginHandler(web::Context& ctx);
utils::Status logoutHandler(web::Context& ctx);

// Length bound of user names and passwords, in bytes.
inline constexpr size_t kMaxCredentialBytes = 31;
// The host NAS's address on the internal link; the internal account is
// accepted from there only.
inline constexpr const char* kHostAddress = "198.18.1.10";
// Where check_auth asks, whatever VTSSAPI_ENDPOINT says.
inline constexpr const char* kUserCheckURL = "http://localhost:9080/json_rpc";

}  // namespace mivra
