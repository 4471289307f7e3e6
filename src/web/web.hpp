// The web layer: routing, middleware, request context and answers. It knows
// nothing of the switch; the service registers its routes and middleware on
// an App and serves it with a Server (server.hpp).
//
// Request flow: the head of a request is read, the route is found, then the
// middleware chain runs in the order it was added (whenever it was added),
// then the handler. The body is read only when someone asks for it
// (Context::Body and the binders), so a middleware can refuse a request
// before its body is buffered.
//
// Middleware contract: a middleware either answers the request itself (it
// returns without calling next, after writing an answer or returning an
// error) or passes it on by returning next(ctx). An error returned from
// anywhere in the chain is answered by the App's error handler: its status
// (500 when it has none) and {"message": text}; HEAD answers carry no body.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace web {

// Header fields in arrival order, looked up without regard to case.
class Headers {
  public:
    struct Field {
        std::string name;
        std::string value;
    };
    // First value of the field, empty when absent.
    std::string_view Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    void Set(std::string_view name, std::string_view value);  // replaces all
    void Add(std::string_view name, std::string_view value);
    void Del(std::string_view name);
    const std::vector<Field>& All() const { return fields_; }

  private:
    std::vector<Field> fields_;
};

struct Request {
    std::string method;    // "GET", "POST", ...
    std::string target;    // as sent: path and query
    std::string path;      // percent-decoded path
    std::string rawQuery;  // after '?', not decoded
    Headers headers;
    std::string remoteAddr;  // IP of the TCP peer, never a forwarding header
    uint16_t remotePort = 0;
    bool tls = false;
    int httpVersion = 11;  // 10, 11 or 20
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    bool written = false;  // an answer has been set
};

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::optional<std::chrono::system_clock::time_point> expires;
    std::optional<int> maxAge;  // 0 is sent as Max-Age=0
    bool httpOnly = false;
    bool secure = false;
};

inline constexpr const char* kJSONContentType = "application/json; charset=UTF-8";

// The framework's own log lines (listener failures, recovered panics,
// internal errors); the service wires it to the process log.
using Logger = std::function<void(const std::string& line)>;

// A file part of a multipart/form-data body.
struct UploadedFile {
    std::string filename;  // as the client sent it, not sanitised
    std::string contentType;
    std::string content;
};

namespace detail {
struct FormData;
}

// Reads the request body on demand; implemented by each transport.
class BodyReader {
  public:
    virtual ~BodyReader() = default;
    // The whole body, at most limit bytes; beyond that an error with
    // status 413.
    virtual utils::Result<std::string> ReadAll(uint64_t limit) = 0;
};

class Context {
  public:
    Context(Request req, std::unique_ptr<BodyReader> body, uint64_t bodyLimit);

    Request& request() { return req_; }
    const Request& request() const { return req_; }
    Response& response() { return resp_; }

    // The pattern of the matched route, such as "/api/:apinm" or "/*".
    const std::string& RoutePattern() const { return pattern_; }
    // A path parameter (":name"); "*" for what the catch-all matched.
    std::string Param(std::string_view name) const;
    std::string QueryParam(std::string_view name) const;  // decoded; "+" is a space
    // Form field from an urlencoded or multipart body, else from the query.
    utils::Result<std::string> FormValue(std::string_view name);
    // The file part `name` of a multipart/form-data body; an error without
    // status when there is none.
    utils::Result<UploadedFile> FormFile(std::string_view name);
    std::optional<std::string> CookieValue(std::string_view name) const;
    void SetCookie(const Cookie& cookie);
    const std::string& RealIP() const { return req_.remoteAddr; }

    // The whole body, read once and kept; 413 beyond the route's limit.
    utils::Result<std::string> Body();
    uint64_t BodyLimit() const { return bodyLimit_; }
    void SetBodyLimit(uint64_t limit) { bodyLimit_ = limit; }

    // Binds query parameters, then the body's members (JSON or form; the
    // body wins) into a JSON object of text values (JSON bodies keep their
    // types). 400 for a malformed body, 415 for another content type.
    utils::Status Bind(nlohmann::json& into);

    // Answers. JSON bodies are sent as given.
    void JSON(int status, std::string body);
    void String(int status, std::string body);
    void HTML(int status, std::string body);
    void Blob(int status, std::string_view contentType, std::string body);
    void Redirect(int status, std::string_view location);
    void NoContent(int status);

    // Room for the service's own per-request data.
    std::any& Extension() { return ext_; }

    // Set by the router.
    void SetRoute(std::string pattern, std::vector<std::pair<std::string, std::string>> params);

  private:
    utils::Result<const detail::FormData*> form();

    Request req_;
    Response resp_;
    std::unique_ptr<BodyReader> bodyReader_;
    std::optional<utils::Result<std::string>> body_;
    std::shared_ptr<detail::FormData> form_;
    uint64_t bodyLimit_;
    std::string pattern_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::any ext_;
};

using Handler = std::function<utils::Status(Context&)>;
using Next = std::function<utils::Status(Context&)>;
using Middleware = std::function<utils::Status(Context&, const Next&)>;

struct RouteOptions {
    // Body limit for this route; 0 keeps the App's default.
    uint64_t bodyLimit = 0;
};

// Routes and middleware are set up before serving starts; serving only
// reads them, so no lock guards them.
class App {
  public:
    static constexpr uint64_t kDefaultBodyLimit = 1024 * 1024;

    App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Appends a middleware; it runs for every request, including routes
    // registered before it.
    void Use(Middleware mw);
    // Patterns: literal segments, ":name" segments, and a final "*". A
    // duplicate registration stops the process at start.
    void Add(std::string_view method, std::string_view pattern, Handler handler,
             RouteOptions options = {});
    void SetDefaultBodyLimit(uint64_t limit);
    uint64_t DefaultBodyLimit() const;
    // Replaces the framework's logger (standard error until set).
    void SetLogger(Logger logger);
    const Logger& GetLogger() const;

    // Runs one request through routing, middleware and handler and leaves
    // the answer in ctx.response(). Never throws.
    void Serve(Context& ctx);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The answer for an error: its status (500 and "Internal Server Error" when
// it has none) and {"message": text}; no body for HEAD.
void WriteError(Context& ctx, const utils::Error& err);

}  // namespace web
