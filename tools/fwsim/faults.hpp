// Faults and delays that tests inject, by JSON-RPC method name or by HTTP
// path ("/config/icfg_conf_download"). The name "*" stands for every
// firmware method (not for paths, nor for the simulator's own methods).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common.hpp"

namespace fwsim {

enum class FaultMode {
    Error,    // a JSON-RPC error answer (for a path: an HTTP error status)
    Close,    // the connection is closed without an answer
    Garbage,  // an answer that is not JSON
};

struct FaultAction {
    FaultMode mode = FaultMode::Error;
    int code = -32000;
    std::string message = "Simulated failure";
    std::string body;
};

inline constexpr int64_t kMaxDelayMs = 60000;

class FaultTable {
  public:
    // "fwsim.fail.set" with [{"method", "mode", "code", "message", "body",
    // "key", "skip", "times"}]; mode "off" removes the method's fault.
    Outcome SetFault(const Json& params);
    // "fwsim.delay.set" with [{"method", "ms"}]; 0 ms removes the delay.
    Outcome SetDelay(const Json& params);
    void Clear();

    // The fault for this call, if one applies; counts the call against the
    // rule's "skip" and "times".
    std::optional<FaultAction> Take(const std::string& name, const Json& params);
    int64_t DelayMs(const std::string& name) const;

  private:
    struct Rule {
        FaultAction action;
        std::optional<Json> key;        // only calls whose params[0] equals key
        uint32_t skip = 0;              // calls let through before failing
        std::optional<uint32_t> times;  // failures left; unset: until removed
    };
    std::map<std::string, Rule> rules_;
    std::map<std::string, int64_t> delays_;
};

}  // namespace fwsim
