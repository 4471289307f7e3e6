// Basic authentication middleware with a skipper that may let a request
// through on other grounds, and without an authentication challenge (so
// browsers show no login dialog of their own).
#pragma once

#include <functional>
#include <string>

#include "utils/result.hpp"
#include "web/web.hpp"

namespace basic_auth_custom {

using Skipper = std::function<bool(web::Context&)>;
// (user, password, context) → accepted, or an error that ends the request.
using BasicAuthValidatorCustom =
    std::function<utils::Result<bool>(const std::string&, const std::string&, web::Context&)>;

struct BasicAuthConfigCustom {
    Skipper skipper;
    BasicAuthValidatorCustom validator;
    std::string realm;
};

// Never skips.
bool DefaultSkipper(web::Context& ctx);

// The middleware. A missing validator is a programming error and stops the
// process at start.
web::Middleware BasicAuthWithConfigCustom(BasicAuthConfigCustom config);

// The error every refused request ends with.
utils::Error Unauthorized();

}  // namespace basic_auth_custom
