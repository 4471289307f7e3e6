/*
 * Implements the per-request Context and its Headers: case-insensitive header lookup, route, query
 * and cookie access, a request body read once and cached, form parsing, JSON binding and response
 * writers. Body caches its Result in body_, and form caches the parsed form in form_ and reads the
 * body through Body. So Body, form, FormValue, FormFile and Bind may be called in any order and
 * more than once. Every response writer sets resp_.written, which App::Serve checks before writing
 * an error. WriteError maps a utils::Error to a JSON message, or to an empty reply for HEAD.
 */
#include <nlohmann/json.hpp>

#include "web/cookie.hpp"
#include "web/form.hpp"
#include "web/text.hpp"
#include "web/web.hpp"

namespace web {

using detail::EqualFold;

// Returns the first field whose name matches in any case. A missing field and an empty value both
// give an empty view, so use Has to tell them apart. The view points into fields_ and is
// invalidated by a later Add, Set or Del.
std::string_view Headers::Get(std::string_view name) const {
    for (const Field& field : fields_) {
        if (EqualFold(field.name, name)) {
            return field.value;
        }
    }
    return {};
}

bool Headers::Has(std::string_view name) const {
    for (const Field& field : fields_) {
        if (EqualFold(field.name, name)) {
            return true;
        }
    }
    return false;
}

// Removes every field with that name, in any case, then appends one, so the field moves to the end
// of the list.
void Headers::Set(std::string_view name, std::string_view value) {
    Del(name);
    Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
    fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [name](const Field& field) { return EqualFold(field.name, name); });
}

Context::Context(Request req, std::unique_ptr<BodyReader> body, uint64_t bodyLimit)
    : req_(std::move(req)), bodyReader_(std::move(body)), bodyLimit_(bodyLimit) {}

void Context::SetRoute(std::string pattern,
                       std::vector<std::pair<std::string, std::string>> params) {
    pattern_ = std::move(pattern);
    params_ = std::move(params);
}

std::string Context::Param(std::string_view name) const {
    for (const auto& [key, value] : params_) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

std::string Context::QueryParam(std::string_view name) const {
    auto value = detail::FirstValue(detail::ParseQuery(req_.rawQuery), name);
    return value ? *value : std::string();
}

std::optional<std::string> Context::CookieValue(std::string_view name) const {
    for (const Headers::Field& field : req_.headers.All()) {
        if (!EqualFold(field.name, "Cookie")) {
            continue;
        }
        if (auto value = detail::FindCookie(field.value, name)) {
            return value;
        }
    }
    return std::nullopt;
}

void Context::SetCookie(const Cookie& cookie) {
    std::string value = detail::FormatSetCookie(cookie);
    if (!value.empty()) {
        resp_.headers.Add("Set-Cookie", value);
    }
}

// The first call reads through bodyReader_ with the current bodyLimit_. Its result, failure
// included, is cached, so a failed read is never retried. No reader means an empty body.
utils::Result<std::string> Context::Body() {
    if (!body_) {
        body_ = bodyReader_ ? bodyReader_->ReadAll(bodyLimit_)
                            : utils::Result<std::string>(std::string());
    }
    return *body_;
}

// Only urlencoded and multipart bodies are parsed; any other type caches an empty FormData without
// reading the body. A failed body read or multipart parse returns the error without setting form_,
// so the next call repeats the attempt.
utils::Result<const detail::FormData*> Context::form() {
    if (form_) {
        return form_.get();
    }
    detail::MediaType media = detail::ParseMediaType(req_.headers.Get("Content-Type"));
    auto parsed = std::make_shared<detail::FormData>();
    if (media.type == "application/x-www-form-urlencoded" || media.type == "multipart/form-data") {
        auto body = Body();
        if (!body) {
            return body.error();
        }
        if (media.type == "multipart/form-data") {
            auto multipart = detail::ParseMultipart(*body, media.Param("boundary"));
            if (!multipart) {
                return multipart.error();
            }
            *parsed = std::move(*multipart);
        } else {
            parsed->values = detail::ParseQuery(*body);
        }
    }
    form_ = std::move(parsed);
    return form_.get();
}

// A body field wins over a query parameter of the same name; a name found nowhere gives an empty
// string, not an error.
utils::Result<std::string> Context::FormValue(std::string_view name) {
    auto form = this->form();
    if (!form) {
        return form.error();
    }
    if (auto value = detail::FirstValue((*form)->values, name)) {
        return *value;
    }
    return QueryParam(name);
}

utils::Result<UploadedFile> Context::FormFile(std::string_view name) {
    auto form = this->form();
    if (!form) {
        return form.error();
    }
    for (const auto& [field, file] : (*form)->files) {
        if (field == name) {
            return file;
        }
    }
    return utils::Fail("http: no such file");
}

namespace {

void bindValues(const detail::Values& values, nlohmann::json& into) {
    for (const auto& [key, value] : values) {
        // The first of repeated keys wins, as for single-valued fields.
        if (!into.contains(key)) {
            into[key] = value;
        }
    }
}

// Keeps the first pair for each key: a=1&a=2&b=3 becomes a=1, b=3.
detail::Values withoutDuplicates(const detail::Values& values) {
    detail::Values out;
    for (const auto& pair : values) {
        if (!detail::FirstValue(out, pair.first)) {
            out.push_back(pair);
        }
    }
    return out;
}

// Parses without throwing. Each top-level key overwrites a query value bound before it, so ?id=1
// with body {"id":2} binds id = 2.
utils::Status bindJSON(const std::string& body, nlohmann::json& into) {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        return utils::Fail("malformed JSON body", 400);
    }
    if (!parsed.is_object()) {
        return utils::Fail("JSON body is not an object", 400);
    }
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        into[it.key()] = std::move(it.value());
    }
    return {};
}

}  // namespace

// Query values are bound first and body values override them; keys already in `into` but absent
// from the request are kept. A failure returns before anything is copied, leaving `into` as it was
// apart from being made an object. An empty body skips the Content-Type check, so a bodyless
// request of any type binds the query alone. Form files are not bound.
utils::Status Context::Bind(nlohmann::json& into) {
    if (!into.is_object()) {
        into = nlohmann::json::object();
    }
    nlohmann::json bound = nlohmann::json::object();
    bindValues(detail::ParseQuery(req_.rawQuery), bound);
    auto body = Body();
    if (!body) {
        return body.error();
    }
    if (!body->empty()) {
        detail::MediaType media = detail::ParseMediaType(req_.headers.Get("Content-Type"));
        if (media.type == "application/json") {
            if (auto status = bindJSON(*body, bound); !status) {
                return status;
            }
        } else if (media.type == "application/x-www-form-urlencoded" ||
                   media.type == "multipart/form-data") {
            auto form = this->form();
            if (!form) {
                return form.error();
            }
            for (const auto& [key, value] : withoutDuplicates((*form)->values)) {
                bound[key] = value;
            }
        } else {
            return utils::Fail("Unsupported Media Type", 415);
        }
    }
    for (auto it = bound.begin(); it != bound.end(); ++it) {
        into[it.key()] = std::move(it.value());
    }
    return {};
}

void Context::JSON(int status, std::string body) {
    Blob(status, kJSONContentType, std::move(body));
}

void Context::String(int status, std::string body) {
    Blob(status, "text/plain; charset=UTF-8", std::move(body));
}

void Context::HTML(int status, std::string body) {
    Blob(status, "text/html; charset=UTF-8", std::move(body));
}

void Context::Blob(int status, std::string_view contentType, std::string body) {
    resp_.status = status;
    resp_.headers.Set("Content-Type", contentType);
    resp_.body = std::move(body);
    resp_.written = true;
}

void Context::Redirect(int status, std::string_view location) {
    resp_.status = status;
    resp_.headers.Set("Location", location);
    resp_.body.clear();
    resp_.written = true;
}

void Context::NoContent(int status) {
    resp_.status = status;
    resp_.body.clear();
    resp_.written = true;
}

namespace {

const char* reasonPhrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Request Entity Too Large";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

}  // namespace

// An error whose status is 0 becomes 500 with the generic phrase, so its message never reaches the
// client. A status with an empty message takes the phrase for that status, e.g. 404 gives
// {"message":"Not Found"}. The replace handler stops invalid UTF-8 in a message from throwing.
void WriteError(Context& ctx, const utils::Error& err) {
    int status = err.status != 0 ? err.status : 500;
    // Errors without a status are internal; their text stays in the log.
    std::string message = err.status != 0 ? err.message : reasonPhrase(500);
    if (message.empty()) {
        message = reasonPhrase(status);
    }
    if (ctx.request().method == "HEAD") {
        // HEAD replies carry the status but no body.
        ctx.NoContent(status);
        return;
    }
    ctx.JSON(status, nlohmann::json{{"message", message}}.dump(
                         -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace web
