// Types shared by every part of the simulator: the JSON flavour (members keep
// the order in which they were written, as the firmware emits them) and the
// outcome of a firmware method.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

namespace fwsim {

using Json = nlohmann::ordered_json;

// JSON-RPC error codes the simulated firmware answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kAccessDenied = -32001;

struct Fault {
    int code = kInvalidParams;
    std::string message;
};

// A method's result, or the error it answers with.
class Outcome {
  public:
    Outcome(Json result) : v_(std::move(result)) {}  // NOLINT: implicit on purpose
    Outcome(Fault fault) : v_(std::move(fault)) {}   // NOLINT

    bool ok() const { return v_.index() == 0; }
    const Json& result() const { return std::get<0>(v_); }
    const Fault& fault() const { return std::get<1>(v_); }

  private:
    std::variant<Json, Fault> v_;
};

inline Fault BadParams(std::string message) {
    return Fault{kInvalidParams, std::move(message)};
}

}  // namespace fwsim
