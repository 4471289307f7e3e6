/*
 * Issues and checks HS256-signed JWTs whose claims are a user name and an expiry. MakeToken builds
 * the claims as JSON, signs them with the deployment token key and returns the encoded text, or an
 * empty string on any libjwt failure. TokenValid decodes with the same key, insists on an HMAC
 * algorithm and then checks the time claims against the caller's clock. Both read the key from
 * DeploymentSecrets, so a token verifies only while that key stays the same.
 */
#include <jwt.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "main/login.hpp"
#include "utils/settings.hpp"

namespace mivra {
namespace {

// Lets unique_ptr release libjwt tokens with jwt_free on every return path.
struct JwtDeleter {
    void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtDeleter>;

// Strings that libjwt allocates with malloc are released with std::free.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

const std::string& signingKey() {
    return utils::DeploymentSecrets().tokenKey;
}

int64_t seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool isHMAC(jwt_alg_t alg) {
    return alg == JWT_ALG_HS256 || alg == JWT_ALG_HS384 || alg == JWT_ALG_HS512;
}

// Claims are read as JSON so that times stay 64-bit where long is 32.
bool claimsValid(jwt_t* token, int64_t now) {
    // exp is required and must be later than now: with now 1000, exp 1000 fails and exp 1001
    // passes. nbf and iat may be absent, but when present they must be numbers no later than now.
    CString grants(jwt_get_grants_json(token, nullptr));
    if (!grants) {
        return false;
    }
    // Parsing without exceptions turns malformed text into a discarded value, which the object
    // test rejects.
    auto claims = nlohmann::json::parse(grants.get(), nullptr, false);
    if (!claims.is_object()) {
        return false;
    }
    auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number() ||
        exp->get<double>() <= static_cast<double>(now)) {
        return false;
    }
    for (const char* notAfterNow : {"nbf", "iat"}) {
        auto it = claims.find(notAfterNow);
        if (it != claims.end() &&
            (!it->is_number() || it->get<double>() > static_cast<double>(now))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string MakeToken(const std::string& user, std::chrono::system_clock::time_point now) {
    jwt_t* raw = nullptr;
    if (jwt_new(&raw) != 0) {
        return {};
    }
    JwtPtr token(raw);
    // exp is whole seconds since the epoch: now plus kTokenLifetime.
    nlohmann::json claims = {{"name", user}, {"exp", seconds(now + kTokenLifetime)}};
    // The replace handler keeps invalid UTF-8 in the user name from throwing.
    std::string text = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string& key = signingKey();
    if (jwt_add_grants_json(token.get(), text.c_str()) != 0 ||
        jwt_set_alg(token.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                    static_cast<int>(key.size())) != 0) {
        return {};
    }
    CString encoded(jwt_encode_str(token.get()));
    return encoded ? std::string(encoded.get()) : std::string();
}

bool TokenValid(const std::string& text, std::chrono::system_clock::time_point now) {
    if (text.empty()) {
        return false;
    }
    jwt_t* raw = nullptr;
    const std::string& key = signingKey();
    if (jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                   static_cast<int>(key.size())) != 0) {
        return false;
    }
    JwtPtr token(raw);
    // Beyond the signature check in jwt_decode, only HS256, HS384 or HS512 tokens pass; seconds()
    // truncates now to whole seconds.
    return isHMAC(jwt_get_alg(token.get())) && claimsValid(token.get(), seconds(now));
}

}  // namespace mivra
