// Ready-made middleware: CORS and recovery from escaped failures.
#pragma once

#include "web/web.hpp"

namespace web {

// Cross-origin access for any origin ("*"), methods GET, HEAD, PUT, PATCH,
// POST, DELETE, no credentials, no exposed headers, no preflight cache age.
// A preflight (OPTIONS with Origin and Access-Control-Request-Method) is
// answered 204 here and goes no further down the chain.
Middleware CORS();

// Catches an exception escaping any later middleware or the handler, logs it
// with a stack trace of at most kRecoverStackBytes, and ends the request
// with an error without status (500).
inline constexpr size_t kRecoverStackBytes = 4096;
Middleware Recover(Logger logger);

}  // namespace web
