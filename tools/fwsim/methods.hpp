// The firmware's JSON-RPC methods over the simulated state. One explicit
// list registers every method; each table gives "<table>.get" and, when
// writable, "<table>.set".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "state.hpp"

namespace fwsim {

// Runs a firmware method. Unknown methods answer kMethodNotFound; a state
// that a test left in a shape the method cannot read answers
// kInternalError.
Outcome CallFirmware(State& state, const std::string& method, const Json& params);

bool IsFirmwareMethod(const std::string& method);
std::vector<std::string> FirmwareMethodNames();

// Control access to tables by name ("port.config", or a method name such
// as "port.config.get"): what "<table>.get" with [] answers, and
// replacement of a stored table, of one entry of a keyed table, or (for
// computed tables) of the answer itself (null removes such an override).
std::optional<Json> ReadTable(State& state, const std::string& name);
Outcome WriteTable(State& state, const std::string& name, const Json& value);
Outcome WriteTableEntry(State& state, const std::string& name, const Json& key, const Json& value);

// The table a name refers to, without a trailing ".get", ".set" or ".del".
std::string TableName(const std::string& name);

}  // namespace fwsim
