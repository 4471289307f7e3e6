/*
 * Turns whole transport requests into whole replies. HandleHttp and HandleFrame record each
 * request that is not a control call, then send JSON-RPC bodies through parseRpc and answerRpc.
 * Other HTTP paths go through authentication, an optional delay and injected fault, a privilege
 * check and routeHttp. The mutex guards the state, fault table and request record, and every delay
 * is slept with it released so other requests can proceed. Methods under the control prefix go to
 * control and controlState, bypassing recording, delays and faults. SaveState and LoadState move
 * the state to and from one JSON document.
 */
#include "simulator.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "chunkupload.hpp"
#include "icfg.hpp"
#include "methods.hpp"
#include "utils/base64.hpp"

namespace fwsim {
namespace {

// Methods starting with this prefix are answered by the simulator itself rather than the firmware,
// and changesState treats all of them as administrator-only, including reads such as
// fwsim.requests.get.
constexpr const char* kControlPrefix = "fwsim.";
// Upper bound on configuration errors echoed in a failed upload reply; the rest are left out.
constexpr size_t kMaxErrorsShown = 20;

// Indent -1 gives one line with no newlines, and the replace handler substitutes invalid UTF-8
// instead of throwing, so an answer carrying odd bytes still serializes.
std::string compact(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Uses the strict default dump, which throws on invalid UTF-8, as a validity test; record uses it
// to choose between storing the body as text or as base64.
bool validUtf8(const std::string& s) {
    try {
        (void)Json(s).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

// Casting to unsigned char keeps std::tolower defined for bytes above 127; header names are
// compared with this.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Methods that change the switch need an administrator.
bool changesState(const std::string& method) {
    // rfind with position 0 tests only for a prefix, so "port.config.set" and "fwsim.state.reset"
    // both need an administrator, while "port.config.get" does not.
    return endsWith(method, ".set") || endsWith(method, ".del") ||
           method.rfind(kControlPrefix, 0) == 0;
}

// The envelope is assembled as text so its members always appear as id, error, result whatever key
// order Json itself would use; exactly one of error and result is null.
std::string answerText(const Json& id, const Outcome& outcome) {
    if (outcome.ok()) {
        return "{\"id\":" + compact(id) +
               ",\"error\":null,\"result\":" + compact(outcome.result()) + "}";
    }
    Json error = {{"code", outcome.fault().code}, {"message", outcome.fault().message}};
    return "{\"id\":" + compact(id) + ",\"error\":" + compact(error) + ",\"result\":null}";
}

// Zero and negative delays return at once.
void sleepMs(int64_t ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

HttpReply textReply(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.contentType = "text/plain";
    r.body = std::move(body);
    return r;
}

// The Basic challenge header tells the client which credentials to send.
HttpReply unauthorized() {
    HttpReply r = textReply(401, "401 Unauthorized\n");
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"switch\"");
    return r;
}

// The Allow value lists the methods the path accepts, e.g. "GET, POST" for the chunk upload path.
HttpReply notAllowed(const char* allow) {
    HttpReply r = textReply(405, "405 Method Not Allowed\n");
    r.headers.emplace_back("Allow", allow);
    return r;
}

// Keeps the reply's default application/json content type and ends the body with a newline.
HttpReply jsonReply(int status, const Json& body) {
    HttpReply r;
    r.status = status;
    r.body = compact(body) + "\n";
    return r;
}

// Maps an injected fault onto HTTP. Close drops the connection with no reply, Garbage sends its
// body as text/html, and any other mode becomes a plain-text status. Codes outside 400–599 fall
// back to 500, e.g. 302 becomes 500 while 503 stays 503.
HttpReply faultReply(const FaultAction& f) {
    HttpReply r;
    if (f.mode == FaultMode::Close) {
        r.drop = true;
    } else if (f.mode == FaultMode::Garbage) {
        r.contentType = "text/html";
        r.body = f.body;
    } else {
        r = textReply(f.code >= 400 && f.code <= 599 ? f.code : 500, f.message + "\n");
    }
    return r;
}

}  // namespace

// An absent header and a header with an empty value both yield "".
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equalsNoCase(n, name)) {
            return v;
        }
    }
    return "";
}

// Exact match on the path: 33554432 bytes for the firmware chunk upload, 1048576 for every other
// path.
size_t BodyLimit(std::string_view path) {
    return path == "/config/firmware/chunkupload" ? 32u * 1024 * 1024 : 1024u * 1024;
}

// Counts opening brackets outside strings and fails as soon as the count passes maxDepth, e.g.
// "[[1]]" with maxDepth 1 fails at the second '['. Closing brackets only lower the count.
bool WithinDepth(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skips the escaped character, so \" inside a string does not end it.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// state_.ports is still empty here, so resetState builds the state with options_.naming.
Simulator::Simulator(SimulatorOptions options) : options_(std::move(options)) {
    resetState();
}

// Called after every state replacement so the options' administrator and the optional api user
// always exist with administrator privilege. Without apiPassword an api user coming from a loaded
// or reset state is removed.
void Simulator::seedUsers() {
    state_.users.Put(options_.adminUser, options_.adminPassword, kAdminPrivilege);
    if (options_.apiPassword) {
        state_.users.Put("api", *options_.apiPassword, kAdminPrivilege);
    } else {
        state_.users.Remove("api");
    }
}

void Simulator::resetState() {
    // Only the first build uses the configured naming; later resets keep the current naming, so a
    // fwsim.portnaming.set survives fwsim.state.reset.
    state_ = MakeDefaultState(state_.ports.empty() ? options_.naming : state_.naming);
    seedUsers();
    // The startup configuration starts out as the rendering of the fresh running state, so both
    // match after a reset.
    state_.startupConfig = RenderRunningConfig(state_);
}

Simulator::RpcCall Simulator::parseRpc(std::string_view body) {
    RpcCall call;
    // The depth scan runs before parsing so deeply nested text is refused before the parser
    // recurses into it.
    if (!WithinDepth(body, kMaxJsonDepth)) {
        call.fault = Fault{kParseError, "Parse error: nesting too deep"};
        return call;
    }
    // With exceptions disabled, invalid text yields a discarded value instead of throwing.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        call.fault = Fault{kParseError, "Parse error"};
        return call;
    }
    if (!j.is_object() || !j.value("method", Json()).is_string()) {
        // The id is kept when the request is an object so the client can match the error; other
        // shapes answer with a null id.
        call.id = j.is_object() ? j.value("id", Json()) : Json();
        call.fault = Fault{kInvalidRequest, "Invalid request: a method name is required"};
        return call;
    }
    call.parsed = true;
    call.id = j.value("id", Json());
    call.method = j["method"];
    // A missing or null params becomes []; any other value, such as an object, is passed on
    // unchanged.
    call.params = j.value("params", Json::array());
    if (call.params.is_null()) {
        call.params = Json::array();
    }
    return call;
}

bool Simulator::isControl(const RpcCall& call) {
    // Unparsed calls are never control calls, so their bodies are always recorded.
    return call.parsed && call.method.rfind(kControlPrefix, 0) == 0;
}

Simulator::RpcAnswer Simulator::answerRpc(const RpcCall& call, int privilege) {
    if (!call.parsed) {
        return RpcAnswer{answerText(call.id, call.fault)};
    }
    // Checked before control dispatch and fault injection, so a non-administrator gets Access
    // denied even when a fault is set for the method. Socket frames always arrive with
    // administrator privilege.
    if (changesState(call.method) && privilege < kAdminPrivilege) {
        return RpcAnswer{answerText(call.id, Fault{kAccessDenied, "Access denied"})};
    }
    if (isControl(call)) {
        std::lock_guard lock(mu_);
        return RpcAnswer{answerText(call.id, control(call))};
    }
    // The delay is read under the lock but slept without it, so one delayed method does not stall
    // other requests.
    int64_t delay;
    {
        std::lock_guard lock(mu_);
        delay = faults_.DelayMs(call.method);
    }
    sleepMs(delay);
    std::lock_guard lock(mu_);
    // A Close fault yields an empty body with drop set, and a Garbage fault yields its raw body
    // flagged as non-JSON so HTTP sends it as text/html.
    if (auto f = faults_.Take(call.method, call.params)) {
        if (f->mode == FaultMode::Close) {
            return RpcAnswer{"", false, true};
        }
        if (f->mode == FaultMode::Garbage) {
            return RpcAnswer{f->body, false};
        }
        return RpcAnswer{answerText(call.id, Fault{f->code, f->message})};
    }
    // The firmware method runs while the lock is held, so it sees and changes the state
    // atomically.
    return RpcAnswer{answerText(call.id, CallFirmware(state_, call.method, call.params))};
}

Outcome Simulator::control(const RpcCall& call) {
    const std::string& m = call.method;
    const Json& p = call.params;
    // Json exceptions from malformed params are turned into an internal-error fault instead of
    // escaping to the transport.
    try {
        if (m == "fwsim.requests.get") {
            return record_;
        }
        if (m == "fwsim.requests.clear") {
            // Only the entries are cleared; recordSeq_ keeps counting, so sequence numbers stay
            // unique across clears.
            record_ = Json::array();
            return Json();
        }
        if (m == "fwsim.fail.set") {
            return faults_.SetFault(p);
        }
        if (m == "fwsim.delay.set") {
            return faults_.SetDelay(p);
        }
        if (m == "fwsim.fail.clear") {
            faults_.Clear();
            return Json();
        }
        return controlState(m, p);
    } catch (const Json::exception& e) {
        return Fault{kInternalError, std::string("Internal error: ") + e.what()};
    }
}

Outcome Simulator::controlState(const std::string& m, const Json& p) {
    bool array = p.is_array();
    // [] returns every stored and computed table; [name] returns one table through ReadTable, and
    // a name ReadTable does not know gives the same bad-params fault as a wrong shape.
    if (m == "fwsim.state.get") {
        if (array && p.empty()) {
            return fullState();
        }
        auto t =
            array && p.size() == 1 && p[0].is_string() ? ReadTable(state_, p[0]) : std::nullopt;
        return t ? Outcome(*t) : Outcome(BadParams("expected [] or [table name]"));
    }
    if (m == "fwsim.state.set") {
        // Two elements replace a whole table; three replace the entry whose key is the second
        // element.
        if (array && p.size() == 2 && p[0].is_string()) {
            return WriteTable(state_, p[0], p[1]);
        }
        if (array && p.size() == 3 && p[0].is_string()) {
            return WriteTableEntry(state_, p[0], p[1], p[2]);
        }
        return BadParams("expected [table name, value] or [table name, key, value]");
    }
    if (m == "fwsim.state.reset") {
        resetState();
        return Json();
    }
    if (m == "fwsim.portnaming.set") {
        auto naming = array && p.size() == 1 && p[0].is_string()
                          ? ParsePortNaming(p[0].get<std::string>())
                          : std::nullopt;
        if (!naming) {
            return BadParams("expected [\"front\"] or [\"gi\"]");
        }
        // Asking for the naming already in use changes nothing and still answers null.
        if (*naming != state_.naming) {
            ChangePortNaming(state_, *naming);
        }
        return Json();
    }
    if (m == "fwsim.portnaming.get") {
        return Json(PortNamingText(state_.naming));
    }
    return Fault{kMethodNotFound, "Method not found: " + m};
}

// Stored tables plus the computed ones, which exist only as answers of ReadTable. Every listed
// name must be readable by ReadTable because its result is dereferenced directly.
Json Simulator::fullState() {
    Json out = state_.tables;
    for (const char* computed : {"port.status", "poe.status.interface", "port.namemap",
                                 "aggregation.status.group", "systemUtility.config.systemTime",
                                 "systemUtility.config.macaddr", "users.config.global"}) {
        out[computed] = *ReadTable(state_, computed);
    }
    return out;
}

void Simulator::record(const std::string& transport, const HttpRequest& request) {
    // Path and query are split at the first '?', e.g. "/a?b=1?c" gives path "/a" and query
    // "b=1?c".
    size_t q = request.target.find('?');
    Json headers = Json::array();
    // Headers are kept as [name, value] pairs in arrival order, duplicates included.
    for (const auto& [n, v] : request.headers) {
        headers.push_back(Json::array({n, v}));
    }
    Json entry = {{"seq", ++recordSeq_},
                  {"transport", transport},
                  {"method", request.method},
                  {"path", request.target.substr(0, q)},
                  {"query", q == std::string::npos ? "" : request.target.substr(q + 1)},
                  {"authorization", request.header("Authorization")},
                  {"headers", headers}};
    // Invalid UTF-8 cannot be stored as a Json string, so such bodies go under body_base64 instead
    // of body.
    if (validUtf8(request.body)) {
        entry["body"] = request.body;
    } else {
        entry["body_base64"] = utils::Base64Encode(request.body);
    }
    record_.push_back(std::move(entry));
    // Keeps at most kMaxRecorded (10000) entries by dropping the oldest once the limit is passed.
    if (record_.size() > kMaxRecorded) {
        record_.erase(record_.begin());
    }
}

// A missing or unparsable Authorization header gives no privilege; otherwise the user table
// decides. Callers hold mu_.
std::optional<int> Simulator::authenticate(const HttpRequest& request) {
    auto creds = ParseBasicAuthorization(request.header("Authorization"));
    if (!creds) {
        return std::nullopt;
    }
    return state_.users.Authenticate(creds->user, creds->password);
}

HttpReply Simulator::HandleHttp(const HttpRequest& request) {
    size_t q = request.target.find('?');
    std::string_view target = request.target;
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string::npos ? std::string_view() : target.substr(q + 1);
    std::optional<RpcCall> call;
    if (path == "/json_rpc" && request.method == "POST") {
        // Parsing touches no shared state, so it runs before the lock is taken.
        call = parseRpc(request.body);
    }
    std::optional<int> privilege;
    {
        std::lock_guard lock(mu_);
        // Recording happens before authentication, so requests later refused with 401 still appear
        // in the record.
        if (!(call && isControl(*call))) {
            record("http", request);
        }
        privilege = authenticate(request);
    }
    if (!privilege) {
        return unauthorized();
    }
    if (path == "/json_rpc") {
        // A /json_rpc request that was not a POST has no parsed call and gets 405.
        return call ? rpcOverHttp(*call, *privilege) : notAllowed("POST");
    }
    // The path without its query is the key for delays and faults on non-RPC endpoints, with null
    // params.
    const std::string name(path);
    int64_t delay;
    {
        std::lock_guard lock(mu_);
        delay = faults_.DelayMs(name);
    }
    sleepMs(delay);
    std::lock_guard lock(mu_);
    if (auto f = faults_.Take(name, Json())) {
        return faultReply(*f);
    }
    // Non-administrators may only use GET, plus the configuration download, which is a POST. This
    // check comes after fault injection, so injected faults reach every user.
    if (*privilege < kAdminPrivilege && request.method != "GET" &&
        path != "/config/icfg_conf_download") {
        return textReply(403, "403 Forbidden\n");
    }
    return routeHttp(request, path, query);
}

HttpReply Simulator::routeHttp(const HttpRequest& request, std::string_view path,
                               std::string_view query) {
    // Json exceptions from any handler become a 500 with the exception text; unknown paths fall
    // through to 404.
    try {
        if (path == "/config/icfg_conf_download") {
            return request.method == "POST" ? download(request) : notAllowed("POST");
        }
        if (path == "/config/icfg_conf_upload") {
            return request.method == "POST" ? upload(request) : notAllowed("POST");
        }
        if (path == "/config/firmware/chunkupload") {
            if (request.method != "POST" && request.method != "GET") {
                return notAllowed("GET, POST");
            }
            return chunkUpload(request, query);
        }
    } catch (const Json::exception& e) {
        return textReply(500, std::string("500 Internal Server Error: ") + e.what() + "\n");
    }
    return textReply(404, "404 Not Found\n");
}

HttpReply Simulator::rpcOverHttp(const RpcCall& call, int privilege) {
    RpcAnswer a = answerRpc(call, privilege);
    HttpReply r;
    // Keeps the default status 200 whatever the JSON-RPC outcome; errors travel inside the body.
    r.drop = a.drop;
    r.body = std::move(a.body);
    r.contentType = a.json ? "application/json" : "text/html";
    return r;
}

HttpReply Simulator::download(const HttpRequest& request) {
    // Reads file_name from the form body. running-config is rendered from the current state at
    // request time, while startup-config is the stored text.
    auto form = ParseForm(request.body);
    if (!form || form->count("file_name") == 0) {
        return textReply(400, "400 Bad Request: file_name is required\n");
    }
    const std::string& file = form->at("file_name");
    std::string text;
    if (file == "running-config") {
        text = RenderRunningConfig(state_);
    } else if (file == "startup-config") {
        text = state_.startupConfig;
    } else {
        return textReply(404, "404 Not Found: no configuration named " + file + "\n");
    }
    HttpReply r = textReply(200, std::move(text));
    r.contentType = "application/octet-stream";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file + "\"");
    return r;
}

HttpReply Simulator::upload(const HttpRequest& request) {
    // The boundary comes from the Content-Type header; a missing boundary and an unparsable body
    // get the same 400.
    auto boundary = MultipartBoundary(request.header("Content-Type"));
    auto parts = boundary ? ParseMultipart(request.body, *boundary) : std::nullopt;
    if (!parts) {
        return jsonReply(
            400, {{"Status", "error"}, {"Errors", {"a multipart/form-data body is required"}}});
    }
    std::string destination, merge = "false";
    const FormPart* file = nullptr;
    // When a field repeats, the last part wins, because each match overwrites the earlier one.
    for (const auto& p : *parts) {
        if (p.name == "file_name") {
            destination = p.body;
        } else if (p.name == "merge") {
            merge = p.body;
        } else if (p.name == "source_file") {
            file = &p;
        }
    }
    if (file == nullptr || (destination != "running-config" && destination != "startup-config") ||
        (merge != "true" && merge != "false")) {
        return jsonReply(400, {{"Status", "error"},
                               {"Errors",
                                {"fields file_name (running-config or startup-config), "
                                 "merge (true or false) and source_file are required"}}});
    }
    // The text is applied to a copy so a configuration with errors leaves the live state
    // untouched. For a startup-config destination the copy only validates the text and is then
    // discarded.
    State target = state_;
    ApplyReport report = ApplyConfigText(target, file->body, merge == "true");
    if (!report.errors.empty()) {
        Json errors = Json::array();
        for (size_t i = 0; i < report.errors.size() && i < kMaxErrorsShown; ++i) {
            errors.push_back(report.errors[i]);
        }
        return jsonReply(400, {{"Status", "error"}, {"Errors", errors}});
    }
    // A running-config upload replaces the whole state with the applied copy; a startup-config
    // upload stores only the uploaded text.
    if (destination == "running-config") {
        state_ = std::move(target);
    } else {
        state_.startupConfig = file->body;
    }
    return jsonReply(200, {{"Status", "success"}, {"Lines", report.lines}});
}

HttpReply Simulator::chunkUpload(const HttpRequest& request, std::string_view query) {
    // POST hands the chunk to AcceptChunk, GET asks ChunkStatus. Both run under the lock
    // HandleHttp already holds.
    UploadAnswer a = request.method == "POST"
                         ? AcceptChunk(state_, query, request.header("Content-Type"), request.body)
                         : ChunkStatus(state_, query);
    return textReply(a.status, std::move(a.body));
}

FrameReply Simulator::HandleFrame(std::string_view body) {
    RpcCall call = parseRpc(body);
    if (!isControl(call)) {
        std::lock_guard lock(mu_);
        // Socket requests are recorded with an empty method, the socket path as target and no
        // headers; bodies that fail to parse are recorded too.
        record("socket", HttpRequest{"", options_.socketPath, {}, std::string(body)});
    }
    // The socket asks for no credentials, so every frame gets administrator privilege.
    RpcAnswer a = answerRpc(call, kAdminPrivilege);
    return FrameReply{std::move(a.body), a.drop};
}

// Computed tables are not saved; they are derived again from what is saved.
Json Simulator::SaveState() {
    std::lock_guard lock(mu_);
    const Clock& c = state_.clock;
    return Json{{"naming", PortNamingText(state_.naming)},
                {"tables", state_.tables},
                {"overrides", state_.overrides},
                {"clock",
                 {{"offsetSeconds", c.offsetSeconds},
                  {"frozen", c.frozen},
                  {"frozenAt", c.frozenAt},
                  {"format", c.format}}},
                {"users", state_.users.Save()},
                {"startupConfig", state_.startupConfig},
                {"nextLogId", state_.nextLogId}};
}

utils::Status Simulator::LoadState(const Json& saved) {
    std::lock_guard lock(mu_);
    try {
        // Any missing field or wrong type throws a Json exception, which the catch turns into a
        // failure; state_ is replaced only after every field has been read, so a failed load keeps
        // the previous state.
        auto naming = ParsePortNaming(saved.at("naming").get<std::string>());
        if (!naming || !saved.at("tables").is_object()) {
            return utils::Fail("state file: unknown port naming or no tables");
        }
        // Saved tables are laid over a default state for the saved naming, so tables absent from
        // the file keep factory values and extra ones are added.
        State loaded = MakeDefaultState(*naming);
        for (const auto& [name, table] : saved["tables"].items()) {
            loaded.tables[name] = table;
        }
        // Overrides are optional and default to none; every other field is required.
        loaded.overrides = saved.value("overrides", Json::object());
        const Json& c = saved.at("clock");
        loaded.clock =
            Clock{c.at("offsetSeconds"), c.at("frozen"), c.at("frozenAt"), c.at("format")};
        if (!loaded.users.Load(saved.at("users"))) {
            return utils::Fail("state file: unreadable user table");
        }
        loaded.startupConfig = saved.at("startupConfig");
        loaded.nextLogId = saved.at("nextLogId");
        state_ = std::move(loaded);
        // Reapplies the administrator and api users from the options over those loaded from the
        // file.
        seedUsers();
        return {};
    } catch (const Json::exception& e) {
        return utils::Fail(std::string("state file: ") + e.what());
    }
}

}  // namespace fwsim
