/*
 * Helpers the HTTP transports share. SetTarget fills a Request's target, path and raw query, and
 * SendableField screens response header fields. ErrorBody and BodyTooLarge build error answers,
 * and AwaitBody lets a worker wait for a body the event loop reads.
 */
#include "web/exchange.hpp"

#include <nlohmann/json.hpp>

#include "web/form.hpp"
#include "web/text.hpp"

namespace web::detail {

namespace {

// "http://host:port/p?q" → "/p?q"; "http://host" → "/".
std::string_view originOf(std::string_view target) {
    // A "://" at position 0 leaves no scheme, so it is rejected like a target that has none.
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
        return {};
    }
    size_t path = target.find_first_of("/?", scheme + 3);
    if (path == std::string_view::npos) {
        return "/";
    }
    return target.substr(path);
}

}  // namespace

utils::Status SetTarget(Request& req, std::string_view target) {
    req.target = std::string(target);
    std::string_view origin = target;
    if (target == "*") {
        req.path = "*";
        return {};
    }
    if (target.empty() || target.front() != '/') {
        origin = originOf(target);
        if (origin.empty()) {
            return utils::Fail("malformed request target", 400);
        }
    }
    origin = origin.substr(0, origin.find('#'));
    size_t question = origin.find('?');
    std::string_view rawPath = origin.substr(0, question);
    req.rawQuery =
        question == std::string_view::npos ? "" : std::string(origin.substr(question + 1));
    auto path = DecodePath(rawPath.empty() ? "/" : rawPath);
    if (!path) {
        return utils::Fail("malformed request path", 400);
    }
    req.path = rawPath.empty() ? "/" : std::move(*path);
    return {};
}

bool SendableField(std::string_view name, std::string_view value) {
    if (!IsToken(name) || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) {
        return false;
    }
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        // Tab is the only control byte allowed; bytes from 0x80 up pass.
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

std::string ErrorBody(std::string_view message) {
    return nlohmann::json{{"message", message}}.dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
}

utils::Error BodyTooLarge() {
    return utils::Fail("Request Entity Too Large", 413);
}

utils::Result<std::string> AwaitBody(std::future<utils::Result<std::string>>& body,
                                     std::chrono::milliseconds patience) {
    try {
        // A promise destroyed unfulfilled makes get throw future_error, which is answered as 400.
        if (body.wait_for(patience) != std::future_status::ready) {
            return utils::Fail("timed out reading the request body", 408);
        }
        return body.get();
    } catch (const std::future_error&) {
        return utils::Fail("connection closed while reading the body", 400);
    }
}

}  // namespace web::detail
