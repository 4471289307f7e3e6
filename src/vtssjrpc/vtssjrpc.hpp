// Client of the switch firmware's JSON-RPC service, over HTTP with basic
// authentication or over a local stream socket with length-prefixed frames.
// One client is shared by every task of the process; handlers may also make
// short-lived ones for a single exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace vtssjrpc {

struct RPCRequest {
    std::string Method;
    uint32_t Id = 0;
    std::string Params;  // raw JSON; empty when absent (reads as null)
};

struct RPCResponse {
    uint32_t Id = 0;
    std::string Error;   // null or missing reads as empty
    std::string Result;  // raw JSON; empty when null or missing
};

// Decodes a JSON-RPC request object; batches, ids that are not unsigned
// 32-bit numbers and text that is not JSON fail.
utils::Result<RPCRequest> DecodeRequest(std::string_view body);

// Compact JSON with members method, id, params (params null when empty).
std::string EncodeRequest(const RPCRequest& req);

utils::Result<RPCResponse> DecodeResponse(std::string_view body);

using Headers = std::vector<std::pair<std::string, std::string>>;

class HTTPTransport;
class SocketTransport;

class RPCClient {
  public:
    RPCClient(std::unique_ptr<HTTPTransport> http, std::string destUrl, std::string identity);
    RPCClient(std::unique_ptr<SocketTransport> socket, std::string path);
    ~RPCClient();
    RPCClient(const RPCClient&) = delete;
    RPCClient& operator=(const RPCClient&) = delete;

    // Sends {"method":…,"id":…,"params":…}; returns the raw "result" text
    // (empty when null or missing).
    utils::Result<std::string> Call(std::string_view method, const nlohmann::json& params);

    // Sends the request in the firmware's historic spaced format; returns
    // the raw "result" member, nullopt when the answer is not JSON or has
    // no result.
    utils::Result<std::optional<std::string>> rawCall(std::string_view method,
                                                      std::string_view params);

    // rawCall with the result re-serialised compactly ("" when none).
    utils::Result<std::string> RawCall(std::string_view method, std::string_view params);

    // RawCall with the parameters "[<value as JSON>]".
    utils::Result<std::string> CallSet(std::string_view method, const nlohmann::json& value);
    // For values whose member order matters to the firmware.
    utils::Result<std::string> CallSet(std::string_view method,
                                       const nlohmann::ordered_json& value);

    // Binds the result into dest through its from_json.
    template <class T>
    utils::Status Bind(std::string_view method, T& dest) {
        return decodeInto(RawCall(method, "[]"), dest);
    }
    template <class T>
    utils::Status BindWithKey(std::string_view method, std::string_view key, T& dest) {
        return decodeInto(RawCall(method, "[\"" + std::string(key) + "\"]"), dest);
    }
    template <class T>
    utils::Status GetOneValue(std::string_view method, std::string_view key, T& dest) {
        return decodeInto(RawCall(method, "[ \"" + std::string(key) + "\"]"), dest);
    }
    utils::Status SetOneValue(std::string_view method, std::string_view key,
                              const nlohmann::json& value);

    // Raw HTTP exchanges; they fail on a socket client.
    utils::Result<std::string> Forward(std::string_view body);
    utils::Result<std::string> UpgradeFirmware(std::string_view body, std::string_view query,
                                               const Headers& headers);
    utils::Result<std::string> UpgradeFirmwareStatus(std::string_view body, std::string_view query,
                                                     const Headers& headers);

    // A client for a single check can ask not to leave its connection in the
    // pool once the exchange is done.
    void SetKeepConnection(bool keep) { keepConnection_ = keep; }

    const std::string& destUrl() const { return destUrl_; }
    const std::string& identity() const { return identity_; }
    // The id the next request will carry.
    uint32_t nextId() const { return seq_.load(); }

  private:
    utils::Result<std::string> exchange(const std::string& request);
    utils::Result<std::string> callSetEncoded(std::string_view method,
                                              const utils::Result<std::string>& encoded);
    utils::Result<std::string> upgrade(const char* method, std::string_view body,
                                       std::string_view query, const Headers& headers);
    static utils::Status decodeJson(const utils::Result<std::string>& text, nlohmann::json& out);

    template <class T>
    static utils::Status decodeInto(const utils::Result<std::string>& text, T& dest) {
        nlohmann::json j;
        if (auto st = decodeJson(text, j); !st) {
            return st;
        }
        try {
            j.get_to(dest);
        } catch (const nlohmann::json::exception& e) {
            return utils::Fail(e.what());
        }
        return {};
    }

    std::unique_ptr<HTTPTransport> hclient_;
    std::unique_ptr<SocketTransport> uclient_;
    std::string destUrl_;
    std::string identity_;
    std::atomic<uint32_t> seq_;
    std::map<std::string, std::string> options_;
    bool keepConnection_ = true;
};

using ClientPtr = std::shared_ptr<RPCClient>;

// Parses url: scheme "ipc" selects the local socket (its path; empty means
// the default socket), anything else HTTP with the user info as identity.
// Nullptr when the URL does not parse or the socket cannot be connected.
ClientPtr NewClient(std::string_view url);
ClientPtr NewRPCClient(std::string_view url, std::string_view identity);
ClientPtr NewIPCClient(std::string_view path);

// The socket used when an ipc URL names none.
std::string DefaultSocketPath();

// The URL with any password replaced, for log records.
std::string RedactURL(std::string_view url);

// Error for an operation attempted without a client.
utils::Error NoClientError();

}  // namespace vtssjrpc
