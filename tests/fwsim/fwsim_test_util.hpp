// Drives a Simulator in memory, the way its transports do.
#pragma once

#include <string>

#include "simulator.hpp"
#include "utils/base64.hpp"

namespace fwsimtest {

using fwsim::Json;

// Builds an Authorization value as "Basic " followed by the base64 of user:password. For example,
// ("admin","admin") gives "Basic YWRtaW46YWRtaW4=".
inline std::string Basic(const std::string& user, const std::string& password) {
    return "Basic " + utils::Base64Encode(user + ":" + password);
}

inline fwsim::SimulatorOptions Options() {
    fwsim::SimulatorOptions o;
    o.apiPassword = "internal-pw";
    o.socketPath = "/run/test.sock";
    return o;
}

// An empty authorization adds no header at all, which is how tests send unauthenticated requests.
inline fwsim::HttpRequest Post(const std::string& target, const std::string& body,
                               const std::string& authorization = Basic("admin", "admin")) {
    fwsim::HttpRequest r{"POST", target, {}, body};
    if (!authorization.empty()) {
        r.headers.emplace_back("Authorization", authorization);
    }
    return r;
}

// A JSON-RPC call over HTTP as the administrator; the parsed answer.
inline Json Rpc(fwsim::Simulator& sim, const std::string& method, const std::string& params) {
    // The id is fixed at 7. params is pasted in raw, so it must already be JSON array text.
    std::string body = "{ \"id\": 7, \"method\": \"" + method + "\", \"params\": " + params + " }";
    fwsim::HttpReply reply = sim.HandleHttp(Post("/json_rpc", body));
    return Json::parse(reply.body, nullptr, false);
}

inline Json Result(fwsim::Simulator& sim, const std::string& method,
                   const std::string& params = "[]") {
    Json answer = Rpc(sim, method, params);
    // Errors and unparsable answers become a string starting with "ERROR ". Comparisons against
    // expected results then fail, and the failure message shows the whole answer.
    if (!answer.is_object() || !answer["error"].is_null()) {
        return Json("ERROR " + answer.dump());
    }
    return answer["result"];
}

}  // namespace fwsimtest
