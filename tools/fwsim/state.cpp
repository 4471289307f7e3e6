/*
 * Builds the factory state of the simulated switch and renames its ports. MakeDefaultState fills
 * the global tables and the per-port tables from FrontPortNames, and DefaultPortValue gives one
 * port's factory entry both at build time and when renaming adds ports. Keyed tables are arrays of
 * {"key", "val"} objects. ChangePortNaming maps each old port name to the new name at the same
 * position, then rewrites every table that holds port names, keeping values by position and
 * dropping names with no counterpart. LocalSeconds and AppendLog supply local time and bounded
 * syslog entries.
 */
#include "state.hpp"

#include <algorithm>

namespace fwsim {
namespace {

// Ports of the demonstration network (positions counted from 0): hosts on
// 0, 2 and 4, cameras (powered devices) on 0 and 2, VLAN 10 on 12 and 13,
// VLAN 20 on 14, a hybrid port on 15 and trunk uplinks on the 10G ports.
constexpr size_t kVlan10Ports[] = {12, 13};
constexpr size_t kVlan20Port = 14;
constexpr size_t kHybridPort = 15;
// Position 16 is the first 10G port, since FrontPortNames lists the 16 copper ports first.
constexpr size_t kLinkedPorts[] = {0, 2, 4, 12, 13, 14, 15, 16};
constexpr size_t kPoweredPorts[] = {0, 2};

// Used both as the board MAC in boardinfo and as the static, portless entry of the MAC table.
const char* kBoardMac = "02:4D:56:52:00:01";

// Builds the full VLAN record; defaultVlanPort then overrides only the fields that differ per
// port.
Json vlanPort(const std::string& mode, int accessVlan, const Json& trunkVlans,
              const Json& hybridVlans) {
    return Json{{"Mode", mode},
                {"PortVlan", 1},
                {"AccessVlan", accessVlan},
                {"TrunkNativeVlan", 1},
                {"TrunkTagNativeVlan", false},
                {"TrunkVlans", trunkVlans},
                {"HybridNativeVlan", 1},
                {"HybridIngressFiltering", true},
                {"HybridEgressTagging", "untagThis"},
                {"HybridVlans", hybridVlans}};
}

// The position lists are checked before tenGig, so the position decides first. 12 and 13 are
// access ports on VLAN 10, 14 is on VLAN 20, 15 is hybrid, any other port from 16 up is a trunk,
// and the rest are access ports on VLAN 1.
Json defaultVlanPort(size_t index, bool tenGig) {
    const Json all = Json::array({1, 4095});
    const Json demo = Json::array({1, 1, 10, 10, 20, 20});
    Json v = vlanPort("access", 1, all, all);
    if (std::find(std::begin(kVlan10Ports), std::end(kVlan10Ports), index) !=
        std::end(kVlan10Ports)) {
        v["AccessVlan"] = 10;
        v["PortVlan"] = 10;
    } else if (index == kVlan20Port) {
        v["AccessVlan"] = 20;
        v["PortVlan"] = 20;
    } else if (index == kHybridPort) {
        v["Mode"] = "hybrid";
        v["HybridVlans"] = demo;
    } else if (tenGig) {
        v["Mode"] = "trunk";
        v["TrunkVlans"] = demo;
    }
    return v;
}

Json defaultPortConfig(bool tenGig) {
    return Json{{"Shutdown", false},
                {"Speed", "autoNegMode"},
                {"AdvertiseDisabled", 0},
                {"MediaType", tenGig ? "sfp" : "rj45"},
                {"FC", "off"},
                {"MTU", 10240},
                {"Description", ""}};
}

Json defaultPoeConfig() {
    return Json{{"Mode", "poePlusDot3bt"},
                {"Priority", "low"},
                {"Lldp", "enable"},
                {"MaxPower", 60},
                {"Structure", "4Pair"}};
}

Json keyed(const Json& key, const Json& val) {
    return Json{{"key", key}, {"val", val}};
}

// The key is [vlan, mac]; an entry with no ports is marked CopyToCpu 1.
Json macEntry(int vlan, const std::string& mac, const Json& ports, bool dynamic) {
    return keyed(Json::array({vlan, mac}), Json{{"PortList", ports},
                                                {"Dynamic", dynamic ? 1 : 0},
                                                {"CopyToCpu", ports.empty() ? 1 : 0}});
}

// Indexes up to p[16], so at least 17 port names are needed; both namings give 18 or more.
Json macTable(const std::vector<std::string>& p) {
    auto one = [](const std::string& name) { return Json::array({name}); };
    return Json::array({
        macEntry(1, "02:00:00:00:01:01", one(p[0]), true),
        macEntry(1, "02:00:00:00:01:03", one(p[2]), true),
        macEntry(1, "02:00:00:00:01:05", one(p[4]), true),
        macEntry(1, "02:00:00:00:10:01", one(p[16]), true),
        macEntry(1, "02:00:00:00:10:02", one(p[16]), true),
        macEntry(1, kBoardMac, Json::array(), false),
        macEntry(10, "02:00:00:00:0A:0D", one(p[12]), true),
        macEntry(10, "02:00:00:00:0A:0E", one(p[13]), true),
        macEntry(20, "02:00:00:00:14:0F", one(p[14]), true),
        macEntry(20, "02:00:00:00:14:10", one(p[15]), true),
    });
}

Json portList(const std::vector<std::string>& ports, const size_t* first, const size_t* last) {
    Json out = Json::array();
    for (const size_t* i = first; i != last; ++i) {
        out.push_back(ports[*i]);
    }
    return out;
}

// A single entry with key 1, whose PortCnt equals the port count (20 for front naming, 18 for gi).
Json firmwareStatus(size_t portCount) {
    return Json::array({keyed(1, Json{{"ChipId", "0x7a01"},
                                      {"BoardType", "PLR-4410X"},
                                      {"PortCnt", portCount},
                                      {"Product", "PLR-4410X"},
                                      {"Version", "V1.2.3_B456_789"},
                                      {"BuiltDate", "2024-03-15T10:20:30+08:00"}})});
}

// Keys are the first count front names, with values from DefaultPortValue.
Json perPortTable(const std::string& table, PortNaming naming, size_t count) {
    Json out = Json::array();
    std::vector<std::string> names = FrontPortNames(naming);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(keyed(names[i], DefaultPortValue(table, naming, i)));
    }
    return out;
}

void setGlobalTables(Json& t) {
    t["vlan.config.global.main"] = {{"AccessVlans", {1, 1, 10, 10, 20, 20}}};
    t["systemUtility.config.systemInfo"] = {
        {"Contact", "netadmin"}, {"Location", "Server room"}, {"Hostname", "PLR-4410X"}};
    t["systemUtility.status.boardinfo"] = {{"BoardMacAddress", kBoardMac},
                                           {"Board_id", 1},
                                           {"SwBoard", "PLR-4410X"},
                                           {"BoardSerial", "PLR4410X0001234"},
                                           {"HwRevision", "A1"}};
    t["firmware.status.imageUpload"] = {{"Status", "none"}};
    t["firmware.control.imageUpload"] = {
        {"DoUpload", false}, {"ImageType", "firmware"}, {"Url", ""}};
    t["daylightSaving.config.global"] = {{"TimeZoneAcronym", "UTC;+00:00;0;1"},
                                         {"SummerTimeMode", "disabled"}};
    t["systemUtility.config.tzoff"] = {{"SystemTimeZone", "0"}, {"SystemLocation", "UTC"}};
    t["syslog.config.entry"] = Json::array();
    t["systemUtility.config.fan"] = {{"sku", "PLR-4410X"}, {"fannum", 2},    {"fan1", 3000},
                                     {"fan2", 2975},       {"fan3", 0},      {"fan4", 0},
                                     {"fan5", 0},          {"auto_mode", 1}, {"fan_duty", 40}};
    t["systemUtility.status.thermal"] = {{"SwitchTemperature", 45}};
    t["https.config.global"] = {{"InterfaceEnable", false}};
    t["ssh.config.global"] = {{"AdminState", false}};
    t["loopProtect.config.global"] = {
        {"Enabled", true}, {"TransmitInterval", 5}, {"ShutdownPeriod", 180}};
    t["systemUtility.control.resetButton"] = {{"testOn", false}};
    t["icfg.control.copy"] = {{"Copy", false},
                              {"SourceConfigType", "runningConfig"},
                              {"DestinationConfigType", "startupConfig"},
                              {"Merge", false}};
}

// One aggregation group per two ports, e.g. 20 ports give LLAG1 through LLAG10.
void setPortTables(State& s) {
    Json& t = s.tables;
    t["vlan.config.interface"] = perPortTable("vlan.config.interface", s.naming, s.ports.size());
    t["port.config"] = perPortTable("port.config", s.naming, s.ports.size());
    t["poe.config.interface"] = perPortTable("poe.config.interface", s.naming, kPoePortCount);
    Json groups = Json::array();
    for (size_t g = 1; g <= s.ports.size() / 2; ++g) {
        groups.push_back(keyed("LLAG" + std::to_string(g),
                               Json{{"AggrMode", "disabled"}, {"PortMembers", Json::array()}}));
    }
    t["aggregation.config.group"] = groups;
    t["mac.status.fdb.full"] = macTable(s.ports);
    t["firmware.status.switch"] = firmwareStatus(s.ports.size());
    // fwsim.link and fwsim.pd store port names, not positions, so ChangePortNaming must rename
    // them.
    t["fwsim.link"] = portList(s.ports, std::begin(kLinkedPorts), std::end(kLinkedPorts));
    t["fwsim.pd"] = portList(s.ports, std::begin(kPoweredPorts), std::end(kPoweredPorts));
}

// Applies the old→new name map to a list of port names, dropping names
// that have no counterpart.
Json renameList(const Json& list, const std::map<std::string, std::string>& names) {
    // Non-array values are returned as they are; non-string members are kept unchanged.
    if (!list.is_array()) {
        return list;
    }
    Json out = Json::array();
    for (const auto& n : list) {
        if (!n.is_string()) {
            out.push_back(n);
        } else if (auto it = names.find(n.get<std::string>()); it != names.end()) {
            out.push_back(it->second);
        }
    }
    return out;
}

// Per-port keyed table: entry n keeps its value under the new name of
// port n; new ports get the factory value.
Json renamePerPort(const Json& table, const std::string& name, PortNaming naming, size_t count,
                   const std::map<std::string, std::string>& names) {
    // Each new position starts from its factory value and takes the val of any old entry whose key
    // maps to that position's new name; a later match overrides an earlier one, and entries with
    // unmapped keys are dropped. Going from front to gi, the old "10G 1/3" and "10G 1/4" have no
    // counterpart and are lost; going back, those two positions get factory values.
    std::vector<std::string> newNames = FrontPortNames(naming);
    Json out = Json::array();
    for (size_t i = 0; i < count; ++i) {
        Json val = DefaultPortValue(name, naming, i);
        for (const auto& e : table) {
            auto it = e.is_object() && e.contains("key") && e["key"].is_string()
                          ? names.find(e["key"].get<std::string>())
                          : names.end();
            if (it != names.end() && it->second == newNames[i]) {
                val = e.value("val", val);
            }
        }
        out.push_back(keyed(newNames[i], val));
    }
    return out;
}

void renameMacTable(Json& table, const std::map<std::string, std::string>& names) {
    if (!table.is_array()) {
        return;
    }
    Json out = Json::array();
    for (auto e : table) {
        if (e.is_object() && e.contains("val") && e["val"].contains("PortList")) {
            // Only entries that had ports and lost them all are removed; an entry that was already
            // portless, like the board MAC, is kept.
            bool hadPorts = !e["val"]["PortList"].empty();
            e["val"]["PortList"] = renameList(e["val"]["PortList"], names);
            if (hadPorts && e["val"]["PortList"].empty()) {
                continue;  // learned on a port that no longer exists
            }
        }
        out.push_back(e);
    }
    table = out;
}

}  // namespace

std::optional<PortNaming> ParsePortNaming(std::string_view text) {
    // Only the exact lowercase words are accepted.
    if (text == "front") {
        return PortNaming::Front;
    }
    if (text == "gi") {
        return PortNaming::Gi;
    }
    return std::nullopt;
}

const char* PortNamingText(PortNaming naming) {
    return naming == PortNaming::Front ? "front" : "gi";
}

// front gives "2.5G 1/1" through "2.5G 1/16" and then "10G 1/1" through "10G 1/4", 20 names in
// all; gi gives "Gi 1/1" through "Gi 1/16" and then two 10G names, 18 in all.
std::vector<std::string> FrontPortNames(PortNaming naming) {
    std::vector<std::string> out;
    const char* copper = naming == PortNaming::Front ? "2.5G 1/" : "Gi 1/";
    for (int i = 1; i <= 16; ++i) {
        out.push_back(copper + std::to_string(i));
    }
    int tenGig = naming == PortNaming::Front ? 4 : 2;
    for (int i = 1; i <= tenGig; ++i) {
        out.push_back("10G 1/" + std::to_string(i));
    }
    return out;
}

bool State::isPort(const std::string& name) const {
    return std::find(ports.begin(), ports.end(), name) != ports.end();
}

bool State::isPoePort(const std::string& name) const {
    auto it = std::find(ports.begin(), ports.end(), name);
    // A port counts as PoE only when its position is below kPoePortCount.
    return it != ports.end() && size_t(it - ports.begin()) < kPoePortCount;
}

Json DefaultPortValue(const std::string& table, PortNaming naming, size_t index) {
    // Positions from 16 up are the 10G ports; a table with no per-port defaults gets an empty
    // object.
    bool tenGig = index >= 16;
    if (table == "vlan.config.interface") {
        return defaultVlanPort(index, tenGig);
    }
    if (table == "port.config") {
        return defaultPortConfig(tenGig);
    }
    if (table == "poe.config.interface") {
        return defaultPoeConfig();
    }
    (void)naming;
    return Json::object();
}

State MakeDefaultState(PortNaming naming) {
    State s;
    s.naming = naming;
    s.ports = FrontPortNames(naming);
    setGlobalTables(s.tables);
    setPortTables(s);
    return s;
}

void ChangePortNaming(State& s, PortNaming naming) {
    std::vector<std::string> newNames = FrontPortNames(naming);
    std::map<std::string, std::string> names;
    // The map covers only positions present in both namings.
    for (size_t i = 0; i < s.ports.size() && i < newNames.size(); ++i) {
        names[s.ports[i]] = newNames[i];
    }
    Json& t = s.tables;
    for (const char* perPort : {"vlan.config.interface", "port.config"}) {
        t[perPort] = renamePerPort(t[perPort], perPort, naming, newNames.size(), names);
    }
    t["poe.config.interface"] = renamePerPort(t["poe.config.interface"], "poe.config.interface",
                                              naming, kPoePortCount, names);
    // Members are renamed, but the number of groups stays as it was before the change.
    for (auto& g : t["aggregation.config.group"]) {
        if (g.is_object() && g.contains("val") && g["val"].contains("PortMembers")) {
            g["val"]["PortMembers"] = renameList(g["val"]["PortMembers"], names);
        }
    }
    renameMacTable(t["mac.status.fdb.full"], names);
    t["fwsim.link"] = renameList(t["fwsim.link"], names);
    t["fwsim.pd"] = renameList(t["fwsim.pd"], names);
    // PortCnt follows the new port count.
    for (auto& fw : t["firmware.status.switch"]) {
        if (fw.is_object() && fw.contains("val") && fw["val"].is_object()) {
            fw["val"]["PortCnt"] = newNames.size();
        }
    }
    s.naming = naming;
    s.ports = newNames;
}

int64_t LocalSeconds(const State& state) {
    int64_t zone = 0;
    // A missing table, a non-string zone or an unparsable offset all count as zone 0.
    const Json& tz = state.tables.contains("systemUtility.config.tzoff")
                         ? state.tables["systemUtility.config.tzoff"]
                         : Json();
    if (tz.is_object() && tz.value("SystemTimeZone", Json()).is_string()) {
        zone = ParseZoneOffset(tz["SystemTimeZone"].get<std::string>()).value_or(0);
    }
    return SwitchUtcSeconds(state.clock) + zone;
}

void AppendLog(State& state, const std::string& type, const std::string& content) {
    // A log table that is not an array is replaced by an empty one before appending.
    Json& log = state.table("syslog.config.entry");
    if (!log.is_array()) {
        log = Json::array();
    }
    // Ids come from nextLogId and rise by one per entry; the time is local switch time.
    log.push_back(keyed(state.nextLogId++,
                        Json{{"entryType", type},
                             {"entryContent", content},
                             {"Time", FormatTime(LocalSeconds(state), "%Y-%m-%dT%H:%M:%S")}}));
    // Drops the oldest entries until at most kMaxLogEntries remain.
    while (log.size() > kMaxLogEntries) {
        log.erase(log.begin());
    }
}

}  // namespace fwsim
