// The simulated switch: every table the firmware's methods read and write,
// kept in memory as JSON in the firmware's own member names and order.
//
// Stored tables live in `tables` by name ("vlan.config.interface", ...).
// Keyed tables are arrays of {"key", "val"}; global tables are objects.
// A few tables are not stored but computed when read (port and PoE status,
// the port-name map, the aggregation status, the clock, the user list);
// tests may pin what those answer through `overrides`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "common.hpp"
#include "users.hpp"

namespace fwsim {

enum class PortNaming { Front, Gi };

std::optional<PortNaming> ParsePortNaming(std::string_view text);
const char* PortNamingText(PortNaming naming);

// "front": "2.5G 1/1".."2.5G 1/16", "10G 1/1".."10G 1/4";
// "gi": "Gi 1/1".."Gi 1/16", "10G 1/1", "10G 1/2".
std::vector<std::string> FrontPortNames(PortNaming naming);

// The first sixteen ports (the copper ones) deliver PoE.
inline constexpr size_t kPoePortCount = 16;

// A firmware image arriving in chunks over /config/firmware/chunkupload.
struct ChunkSession {
    std::string identifier;
    uint32_t totalChunks = 0;
    uint64_t totalSize = 0;
    std::map<uint32_t, std::string> chunks;
    uint64_t receivedBytes = 0;
    bool complete = false;
};

struct State {
    PortNaming naming = PortNaming::Front;
    std::vector<std::string> ports;
    Json tables = Json::object();
    Json overrides = Json::object();
    Clock clock;
    UserTable users;
    std::string startupConfig;
    ChunkSession upload;
    int64_t nextLogId = 1;

    Json& table(const std::string& name) { return tables[name]; }
    bool isPort(const std::string& name) const;
    bool isPoePort(const std::string& name) const;
    bool isTenGig(const std::string& name) const { return name.rfind("10G ", 0) == 0; }
};

// The factory state of the simulated switch, with a small demonstration
// network attached (a few hosts and cameras, two VLANs besides VLAN 1).
State MakeDefaultState(PortNaming naming);

// The per-port default of a keyed per-port table, for port `index`.
Json DefaultPortValue(const std::string& table, PortNaming naming, size_t index);

// Renames every port to the other naming, position by position: settings
// of port n stay with port n; ports that the new naming lacks are dropped
// everywhere, ports it adds get factory settings.
void ChangePortNaming(State& state, PortNaming naming);

// The switch's local time (UTC plus the configured zone offset), rendered.
int64_t LocalSeconds(const State& state);

// Appends an entry to the system log, dropping the oldest beyond the limit.
void AppendLog(State& state, const std::string& type, const std::string& content);
inline constexpr size_t kMaxLogEntries = 1000;

}  // namespace fwsim
