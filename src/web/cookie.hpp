// Cookie header parsing and Set-Cookie formatting (RFC 6265).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web/web.hpp"

namespace web::detail {

// The value of the first well-formed cookie `name` in a Cookie header.
std::optional<std::string> FindCookie(std::string_view header, std::string_view name);

// The Set-Cookie value for `cookie`; empty when its name is not a token.
std::string FormatSetCookie(const Cookie& cookie);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string IMFFixdate(std::chrono::system_clock::time_point when);

}  // namespace web::detail
