/*
 * Builds a Basic authentication middleware. The returned closure lets a request through when the
 * skipper accepts it. Otherwise it reads the Authorization header, base64-decodes what follows the
 * scheme word, splits the credentials at the first colon and asks the configured validator. A
 * missing or malformed header, and any refused credentials, all end in the same 401 error.
 */
#include "basic_auth_custom/basic_auth_custom.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "utils/base64.hpp"

namespace basic_auth_custom {
namespace {

constexpr std::string_view kBasic = "basic";

bool isBasicScheme(std::string_view header) {
    // The header must be longer than the scheme word plus one character, so at least one byte
    // remains to decode.
    if (header.size() <= kBasic.size() + 1) {
        return false;
    }
    for (size_t i = 0; i < kBasic.size(); ++i) {
        // The comparison is case-insensitive because kBasic is lower case: "Basic", "BASIC" and
        // "basic" all match.
        if (std::tolower(static_cast<unsigned char>(header[i])) != kBasic[i]) {
            return false;
        }
    }
    return true;
}

utils::Status basicCheck(const BasicAuthConfigCustom& config, web::Context& ctx,
                         const web::Next& next) {
    std::string_view header = ctx.request().headers.Get("Authorization");
    if (!isBasicScheme(header)) {
        return Unauthorized();
    }
    // Skips the scheme word and the one character after it; the rest is decoded as it stands.
    auto decoded = utils::Base64Decode(header.substr(kBasic.size() + 1));
    if (!decoded) {
        return utils::Fail("illegal base64 data in Authorization header");
    }
    // Only the first colon splits: "ann:a:b" gives user "ann" and password "a:b".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return Unauthorized();
    }
    auto accepted = config.validator(decoded->substr(0, colon), decoded->substr(colon + 1), ctx);
    if (!accepted) {
        return accepted.error();
    }
    // A validator error ends the request with that error, false gives 401, and true hands on to
    // the next handler.
    return *accepted ? next(ctx) : Unauthorized();
}

}  // namespace

bool DefaultSkipper(web::Context&) {
    return false;
}

utils::Error Unauthorized() {
    return utils::Fail("Unauthorized", 401);
}

// Defaults are filled in once here; the closure then captures its own copy of the completed
// config.
web::Middleware BasicAuthWithConfigCustom(BasicAuthConfigCustom config) {
    if (!config.validator) {
        std::fputs("basic-auth middleware requires a validator\n", stderr);
        std::abort();
    }
    if (!config.skipper) {
        config.skipper = DefaultSkipper;
    }
    if (config.realm.empty()) {
        config.realm = "Restricted";
    }
    return [config](web::Context& ctx, const web::Next& next) -> utils::Status {
        if (config.skipper(ctx)) {
            return next(ctx);
        }
        return basicCheck(config, ctx, next);
    };
}

}  // namespace basic_auth_custom
