// What the firmware accepts in each writable table, and the tables it
// computes from others when they are read.
#pragma once

#include <optional>
#include <string>

#include "common.hpp"
#include "state.hpp"

namespace fwsim {

// A check looks at a record after a set merged the caller's members into
// it; it may normalise the record (derived members) and answers the reason
// for refusing it, or nullopt when the record is accepted.
using RecordCheck = std::optional<std::string> (*)(const State& state, const Json& key,
                                                   Json& record);

std::optional<std::string> CheckVlanPort(const State&, const Json& key, Json& record);
std::optional<std::string> CheckGlobalVlans(const State&, const Json& key, Json& record);
std::optional<std::string> CheckPortConfig(const State&, const Json& key, Json& record);
std::optional<std::string> CheckPoeConfig(const State&, const Json& key, Json& record);
std::optional<std::string> CheckAggrGroup(const State&, const Json& key, Json& record);
std::optional<std::string> CheckSystemInfo(const State&, const Json& key, Json& record);
std::optional<std::string> CheckZoneOffset(const State&, const Json& key, Json& record);
std::optional<std::string> CheckDaylightSaving(const State&, const Json& key, Json& record);
std::optional<std::string> CheckFan(const State&, const Json& key, Json& record);
std::optional<std::string> CheckLoopProtect(const State&, const Json& key, Json& record);

// A VLAN id list: pairs of inclusive ranges, each 1 <= first <= last <= 4095.
bool ValidVlanList(const Json& list);

// Views computed from the stored tables.
Json PortStatusView(const State& state);
Json PoeStatusView(const State& state);
Json PortNameMapView(const State& state);
Json AggrStatusView(const State& state);
Json SystemTimeView(const State& state);

// "AA:BB:CC:DD:EE:FF" (either letter case).
bool ValidMacAddress(const std::string& text);

}  // namespace fwsim
