// What both HTTP transports share that needs no sockets: the request target,
// header field checks, body hand-over between the event loop and a worker.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "utils/result.hpp"
#include "web/web.hpp"

namespace web::detail {

// Sets target, path and rawQuery from a request target (origin form,
// absolute form or "*"); 400 when it cannot be decoded.
utils::Status SetTarget(Request& req, std::string_view target);

// Fields a handler set that the transport cannot send as given: names that
// are not tokens, values with control characters, and the fields that
// framing owns (Content-Length, Transfer-Encoding, Connection).
bool SendableField(std::string_view name, std::string_view value);

// {"message": text}.
std::string ErrorBody(std::string_view message);

utils::Error BodyTooLarge();

// The body a worker waits for; a promise dropped unfulfilled (the event loop
// went away) reads as a closed connection. The transports end every body
// read within the body time limit; `patience` is only a backstop for an
// event loop that stopped running.
utils::Result<std::string> AwaitBody(std::future<utils::Result<std::string>>& body,
                                     std::chrono::milliseconds patience);

}  // namespace web::detail
