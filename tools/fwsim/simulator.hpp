// The simulated firmware as its transports see it: HTTP requests (JSON-RPC
// at /json_rpc and the configuration and firmware transfer endpoints, all
// behind Basic authentication) and local-socket frames (JSON-RPC only, no
// authentication: the socket's file permissions decide who may connect).
// Transports hand over whole requests and send back whole replies; all
// state, the request record, faults and delays live here.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "faults.hpp"
#include "state.hpp"
#include "utils/result.hpp"

namespace fwsim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query as received
    HeaderList headers;
    std::string body;

    // The first header of that name (any letter case), or "".
    std::string header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::string contentType = "application/json";
    HeaderList headers;
    std::string body;
    bool drop = false;  // close the connection without answering
};

struct FrameReply {
    std::string body;
    bool drop = false;
};

struct SimulatorOptions {
    PortNaming naming = PortNaming::Front;
    std::string adminUser = "admin";
    std::string adminPassword = "admin";
    std::optional<std::string> apiPassword;  // unset: the api user does not exist
    std::string socketPath;                  // shown in the record of socket requests
};

// Requests larger than this are refused by the transports.
size_t BodyLimit(std::string_view path);
inline constexpr size_t kMaxFrame = 1024 * 1024;
inline constexpr size_t kMaxRecorded = 10000;
inline constexpr int kMaxJsonDepth = 64;

// True when no array or object in the JSON text nests deeper than
// maxDepth (strings are skipped; the text need not be valid JSON).
bool WithinDepth(std::string_view text, int maxDepth);

class Simulator {
  public:
    explicit Simulator(SimulatorOptions options);

    HttpReply HandleHttp(const HttpRequest& request);
    FrameReply HandleFrame(std::string_view body);

    // The whole state, for the --state file (passwords only as digests).
    Json SaveState();
    utils::Status LoadState(const Json& saved);

  private:
    struct RpcCall {
        bool parsed = false;
        Fault fault;
        Json id;
        std::string method;
        Json params;
    };
    struct RpcAnswer {
        std::string body;
        bool json = true;
        bool drop = false;
    };

    static RpcCall parseRpc(std::string_view body);
    static bool isControl(const RpcCall& call);
    RpcAnswer answerRpc(const RpcCall& call, int privilege);
    Outcome control(const RpcCall& call);
    Outcome controlState(const std::string& method, const Json& params);
    Json fullState();
    void resetState();

    HttpReply routeHttp(const HttpRequest& request, std::string_view path, std::string_view query);
    HttpReply rpcOverHttp(const RpcCall& call, int privilege);
    HttpReply download(const HttpRequest& request);
    HttpReply upload(const HttpRequest& request);
    HttpReply chunkUpload(const HttpRequest& request, std::string_view query);

    void record(const std::string& transport, const HttpRequest& request);
    std::optional<int> authenticate(const HttpRequest& request);
    void seedUsers();

    SimulatorOptions options_;
    std::mutex mu_;  // guards everything below
    State state_;
    FaultTable faults_;
    Json record_ = Json::array();
    uint64_t recordSeq_ = 0;
};

}  // namespace fwsim
