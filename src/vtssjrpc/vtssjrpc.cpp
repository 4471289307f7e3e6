/*
 * Encodes and decodes JSON-RPC requests and responses and sends them through an RPCClient bound to
 * either an HTTP or a socket transport. Typed parsing checks the shapes of method, id and error.
 * Params and result are cut out of the original text as raw JSON, so their bytes pass through
 * unchanged. Call sends compact requests and decodes a full response, while rawCall and the
 * helpers built on it send the spaced format and read only the result member. Factory functions
 * choose the transport from a URL, and each client numbers requests from a randomly started atomic
 * counter.
 */
#include "vtssjrpc/vtssjrpc.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>

#include "qlog/qlog.hpp"
#include "utils/clock.hpp"
#include "utils/paths.hpp"
#include "utils/rawjson.hpp"
#include "vtssjrpc/transport.hpp"

namespace vtssjrpc {
namespace {

using nlohmann::json;
namespace rawjson = utils::rawjson;

// Request ids start at a random point so that ids of successive process
// runs do not repeat; the generator is seeded once with the time in ns.
uint32_t randomSeq() {
    static std::mutex mu;
    static std::mt19937 gen(
        static_cast<std::mt19937::result_type>(utils::WallClock().time_since_epoch().count()));
    // The generator is not thread-safe, and clients may be created from several threads at once.
    std::lock_guard lock(mu);
    return static_cast<uint32_t>(gen());
}

// Reads an optional unsigned 32-bit id member; null or missing is 0.
bool readId(const json& obj, uint32_t& id) {
    auto it = obj.find("id");
    if (it == obj.end() || it->is_null()) {
        id = 0;
        return true;
    }
    // Negative, fractional or oversized ids fail: -1, 2.0 and 4294967296 are all rejected.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    id = static_cast<uint32_t>(it->get<uint64_t>());
    return true;
}

utils::Result<json> parseObject(std::string_view body, const char* what) {
    // Parsing without exceptions yields a discarded value on bad input instead of throwing.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        return utils::Fail(body.empty() ? "unexpected end of JSON input"
                                        : std::string("invalid JSON in ") + what);
    }
    if (!j.is_object()) {
        return utils::Fail(std::string("cannot decode ") + what + " from a non-object");
    }
    return j;
}

template <class Json>
utils::Result<std::string> encodeJson(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return utils::Fail(std::string("json: ") + e.what());
    }
}

}  // namespace

utils::Result<RPCRequest> DecodeRequest(std::string_view body) {
    auto j = parseObject(body, "RPCRequest");
    if (!j) {
        return j.error();
    }
    RPCRequest req;
    auto method = j->find("method");
    if (method != j->end() && !method->is_null()) {
        if (!method->is_string()) {
            return utils::Fail(
                "json: cannot unmarshal method into RPCRequest.method of type string");
        }
        req.Method = method->get<std::string>();
    }
    if (!readId(*j, req.Id)) {
        return utils::Fail("json: cannot unmarshal id into RPCRequest.id of type uint32");
    }
    // Taken from the body text, not from the parsed value, so numbers and member order reach the
    // firmware exactly as sent.
    if (auto params = rawjson::Member(body, "params")) {
        req.Params = std::string(*params);
    }
    return req;
}

std::string EncodeRequest(const RPCRequest& req) {
    std::string out = "{\"method\":" + rawjson::Quote(req.Method);
    out += ",\"id\":" + std::to_string(req.Id) + ",\"params\":";
    // Params are compacted, and empty params are sent as null.
    out += req.Params.empty() ? "null" : rawjson::Compact(req.Params);
    out += '}';
    return out;
}

utils::Result<RPCResponse> DecodeResponse(std::string_view body) {
    auto j = parseObject(body, "RPCResponse");
    if (!j) {
        return j.error();
    }
    RPCResponse resp;
    if (!readId(*j, resp.Id)) {
        return utils::Fail("json: cannot unmarshal id into RPCResponse.id of type uint32");
    }
    auto error = j->find("error");
    if (error != j->end() && !error->is_null()) {
        if (!error->is_string()) {
            return utils::Fail(
                "json: cannot unmarshal error into RPCResponse.error of type string");
        }
        resp.Error = error->get<std::string>();
    }
    // A result of null is treated like a missing one, leaving Result empty in both cases.
    if (auto result = rawjson::Member(body, "result"); result && *result != "null") {
        resp.Result = std::string(*result);
    }
    return resp;
}

RPCClient::RPCClient(std::unique_ptr<HTTPTransport> http, std::string destUrl, std::string identity)
    : hclient_(std::move(http)),
      destUrl_(std::move(destUrl)),
      identity_(std::move(identity)),
      seq_(randomSeq()) {}

RPCClient::RPCClient(std::unique_ptr<SocketTransport> socket, std::string path)
    : uclient_(std::move(socket)), destUrl_(std::move(path)), seq_(randomSeq()) {}

RPCClient::~RPCClient() = default;

utils::Result<std::string> RPCClient::exchange(const std::string& request) {
    if (uclient_) {
        return uclient_->Exchange(request);
    }
    HTTPExchange ex;
    ex.url = destUrl_;
    ex.body = request;
    ex.keepConnection = keepConnection_;
    return hclient_->Do(ex);
}

utils::Result<std::string> RPCClient::Call(std::string_view method, const json& params) {
    auto encoded = encodeJson(params);
    if (!encoded) {
        return encoded.error();
    }
    // fetch_add hands concurrent calls distinct ids, and the counter wraps from 4294967295 to 0.
    RPCRequest req{std::string(method), seq_.fetch_add(1), std::move(*encoded)};
    auto answer = exchange(EncodeRequest(req));
    if (!answer) {
        return answer.error();
    }
    auto resp = DecodeResponse(*answer);
    if (!resp) {
        return resp.error();
    }
    // Only Result is passed on, so an answer with an error and no result yields an empty string.
    return std::move(resp->Result);
}

utils::Result<std::optional<std::string>> RPCClient::rawCall(std::string_view method,
                                                             std::string_view params) {
    // The method is inserted unescaped, so it must hold no quote or backslash, and params must
    // already be JSON text.
    std::string request = "{ \"id\": " + std::to_string(seq_.fetch_add(1)) + ", \"method\": \"";
    request.append(method);
    request += "\", \"params\": ";
    request.append(params);
    request += " }";
    auto answer = exchange(request);
    if (!answer) {
        return answer.error();
    }
    std::optional<std::string> result;
    // The answer's id is not compared with the request's. Text that is not JSON, or that lacks a
    // result, gives nullopt.
    if (rawjson::Valid(*answer)) {
        if (auto member = rawjson::Member(*answer, "result")) {
            result = std::string(*member);
        }
    }
    return result;
}

utils::Result<std::string> RPCClient::RawCall(std::string_view method, std::string_view params) {
    auto result = rawCall(method, params);
    if (!result) {
        return result.error();
    }
    if (!result->has_value()) {
        return std::string();
    }
    // Re-serialises the raw member compactly, for example turning { "a": 1 } into {"a":1}.
    return rawjson::Compact(**result);
}

utils::Result<std::string> RPCClient::CallSet(std::string_view method, const json& value) {
    return callSetEncoded(method, encodeJson(value));
}

utils::Result<std::string> RPCClient::CallSet(std::string_view method,
                                              const nlohmann::ordered_json& value) {
    return callSetEncoded(method, encodeJson(value));
}

utils::Result<std::string> RPCClient::callSetEncoded(std::string_view method,
                                                     const utils::Result<std::string>& encoded) {
    // A value that fails to encode is only logged, and the call still goes out with params [].
    if (!encoded) {
        qlog::Println("CallSet json encode fail, err=", encoded.error());
    }
    return RawCall(method, "[" + (encoded ? *encoded : std::string()) + "]");
}

utils::Status RPCClient::SetOneValue(std::string_view method, std::string_view key,
                                     const json& value) {
    auto encoded = encodeJson(value);
    if (!encoded) {
        return encoded.error();
    }
    // Only a transport failure is reported; the answer's content, error member included, is not
    // examined. The key is inserted unescaped.
    auto result = rawCall(method, "[ \"" + std::string(key) + "\", " + *encoded + "]");
    if (!result) {
        return result.error();
    }
    return {};
}

utils::Status RPCClient::decodeJson(const utils::Result<std::string>& text, json& out) {
    if (!text) {
        return text.error();
    }
    // A missing or null result reaches here as empty text, so Bind and GetOneValue fail on it.
    if (text->empty()) {
        return utils::Fail("unexpected end of JSON input");
    }
    out = json::parse(*text, nullptr, false);
    if (out.is_discarded()) {
        return utils::Fail("invalid JSON result");
    }
    return {};
}

utils::Result<std::string> RPCClient::Forward(std::string_view body) {
    if (!hclient_) {
        return utils::Fail("Forward: not an HTTP client");
    }
    HTTPExchange ex;
    ex.url = destUrl_;
    ex.body = body;
    // The content type is chosen from the destination URL. For other URLs buildHeaders suppresses
    // libcurl's default, so no Content-Type is sent. A multipart body must use the same boundary
    // string.
    if (destUrl_.find("icfg_conf_download") != std::string::npos) {
        ex.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    } else if (destUrl_.find("icfg_conf_upload") != std::string::npos) {
        ex.headers.emplace_back("Content-Type", "multipart/form-data; boundary=----zolvBoundary");
        ex.headers.emplace_back("Upgrade-Insecure-Requests", "1");
    }
    return hclient_->Do(ex);
}

utils::Result<std::string> RPCClient::upgrade(const char* method, std::string_view body,
                                              std::string_view query, const Headers& headers) {
    if (!hclient_) {
        return utils::Fail("firmware upgrade: not an HTTP client");
    }
    HTTPExchange ex;
    ex.method = method;
    ex.url = destUrl_.substr(0, destUrl_.find_first_of("?#"));
    if (!query.empty()) {
        ex.url += "?";
        ex.url.append(query);
    }
    ex.body = body;
    ex.headers = headers;
    // With exact headers, buildHeaders also suppresses Accept, leaving only the caller's headers
    // and the credentials.
    ex.exactHeaders = true;
    return hclient_->Do(ex);
}

utils::Result<std::string> RPCClient::UpgradeFirmware(std::string_view body, std::string_view query,
                                                      const Headers& headers) {
    return upgrade("POST", body, query, headers);
}

utils::Result<std::string> RPCClient::UpgradeFirmwareStatus(std::string_view body,
                                                            std::string_view query,
                                                            const Headers& headers) {
    // A body here is still sent, because Do keeps the GET verb and attaches the body.
    return upgrade("GET", body, query, headers);
}

std::string DefaultSocketPath() {
    return utils::DevicePath("/var/run/json_ipc.socket");
}

std::string RedactURL(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(url);
    }
    size_t authStart = scheme + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    std::string_view authority = url.substr(authStart, authEnd - authStart);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, authStart + colon + 1));
    out += "xxxxx";
    out.append(url.substr(authStart + at));
    return out;
}

utils::Error NoClientError() {
    return utils::Fail("no firmware client");
}

ClientPtr NewRPCClient(std::string_view url, std::string_view identity) {
    return std::make_shared<RPCClient>(std::make_unique<HTTPTransport>(identity), std::string(url),
                                       std::string(identity));
}

ClientPtr NewIPCClient(std::string_view path) {
    std::string target = path.empty() ? DefaultSocketPath() : std::string(path);
    auto socket = SocketTransport::Connect(target);
    if (!socket) {
        // A failed dial is logged here, so callers only see nullptr.
        qlog::Println("Dial error:", socket.error());
        return nullptr;
    }
    return std::make_shared<RPCClient>(std::move(*socket), target);
}

ClientPtr NewClient(std::string_view url) {
    // A relative reference also parses; it has no scheme and so goes to the HTTP branch.
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) {
        qlog::Printf("can not parse URL %s", RedactURL(url).c_str());
        return nullptr;
    }
    if (parsed->scheme() == "ipc") {
        return NewIPCClient(std::string(parsed->path()));
    }
    std::string identity;
    if (parsed->has_userinfo()) {
        identity = parsed->user();
        if (parsed->has_password()) {
            identity += ":" + std::string(parsed->password());
        }
    }
    // The user info is removed, so destUrl_ carries no credentials; they travel only in the
    // Authorization header.
    boost::urls::url dest(*parsed);
    dest.remove_userinfo();
    return NewRPCClient(dest.buffer(), identity);
}

}  // namespace vtssjrpc
