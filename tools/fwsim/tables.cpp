/*
 * Validates records written to the writable tables and builds the tables that are computed when
 * read. Each check runs its rules through need, which turns a failed test into a "member:
 * requirement" text, and firstOf, which keeps the first such text in rule order. Some checks then
 * rewrite derived members (PortVlan, fan_duty and the fan speeds) once the record passes. The
 * views read State's stored tables through storedTable and findKeyed, treat missing tables and
 * malformed entries as empty, and return key/val arrays in the order of state.ports or of the
 * stored group table.
 */
#include "tables.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>

namespace fwsim {
namespace {

using Reason = std::optional<std::string>;

// True only for a string equal to one of the allowed texts. Numbers and null never match, so a
// member the record lacks, which operator[] reads as null, fails.
bool oneOf(const Json& v, std::initializer_list<const char*> allowed) {
    if (!v.is_string()) {
        return false;
    }
    const std::string& s = v.get_ref<const std::string&>();
    return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return s == a; });
}

// Accepts only integer JSON numbers, so 5.0 or "5" fail. Both bounds are inclusive.
bool inRange(const Json& v, int64_t lo, int64_t hi) {
    return v.is_number_integer() && v.get<int64_t>() >= lo && v.get<int64_t>() <= hi;
}

// Rejects control characters below 0x20 and DEL. Bytes from 0x80 up pass, so UTF-8 text is
// accepted, and maxLen counts bytes, not characters.
bool printableText(const Json& v, size_t maxLen) {
    if (!v.is_string() || v.get_ref<const std::string&>().size() > maxLen) {
        return false;
    }
    const std::string& s = v.get_ref<const std::string&>();
    return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Turns one rule into nullopt when it holds, or into "member: what" when it fails. For example,
// need(false, "MTU", "from 1518 to 10240") gives "MTU: from 1518 to 10240".
Reason need(bool ok, const char* member, const char* what) {
    if (ok) {
        return std::nullopt;
    }
    return std::string(member) + ": " + what;
}

// The first refusal of a list of rules.
Reason firstOf(std::initializer_list<Reason> reasons) {
    // Every need in the list is evaluated before the list is built, so the order only decides
    // which message is returned, not which tests run.
    for (const auto& r : reasons) {
        if (r) {
            return r;
        }
    }
    return std::nullopt;
}

// An empty string passes, because the hyphen test is skipped and all_of over nothing is true.
// Otherwise it allows up to 63 letters and digits, with hyphens only inside: "sw-1" passes, "-sw"
// fails.
bool validHostname(const Json& v) {
    if (!v.is_string() || v.get_ref<const std::string&>().size() > 63) {
        return false;
    }
    const std::string& s = v.get_ref<const std::string&>();
    if (!s.empty() && (s.front() == '-' || s.back() == '-')) {
        return false;
    }
    return std::all_of(s.begin(), s.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Linear search for the first entry whose key equals the string. Entries that are not objects or
// lack val are skipped, and a table that is not an array gives nullptr, the same as an absent key.
const Json* findKeyed(const Json& table, const std::string& key) {
    if (!table.is_array()) {
        return nullptr;
    }
    for (const auto& e : table) {
        if (e.is_object() && e.value("key", Json()) == key && e.contains("val")) {
            return &e["val"];
        }
    }
    return nullptr;
}

// Looks the table up without inserting it, unlike State::table, so read-only views never create
// tables. An absent table gives a shared null Json, which range-for treats as empty and findKeyed
// and listHas treat as no match.
const Json& storedTable(const State& state, const char* name) {
    static const Json empty;
    auto it = state.tables.find(name);
    return it == state.tables.end() ? empty : *it;
}

bool listHas(const Json& list, const std::string& name) {
    return list.is_array() && std::find(list.begin(), list.end(), Json(name)) != list.end();
}

// Advertisement disable bits of the port configuration.
constexpr int kHdxBit = 1, kFdxBit = 2, k2G5Bit = 8, k1GBit = 16, k100MBit = 64, k10MBit = 128,
              k5GBit = 256, k10GBit = 512;

// Both duplex variants of 10 and 100 map to the same speed name. autoNegMode, or any text not in
// the table, returns empty, which tells portStatus to negotiate.
std::string forcedSpeedStatus(const std::string& speed) {
    static const std::pair<const char*, const char*> table[] = {
        {"force10GModeFdx", "speed10G"},  {"force5GModeFdx", "speed5G"},
        {"force2G5ModeFdx", "speed2G5"},  {"force1GModeFdx", "speed1G"},
        {"force100ModeHdx", "speed100M"}, {"force100ModeFdx", "speed100M"},
        {"force10ModeHdx", "speed10M"},   {"force10ModeFdx", "speed10M"}};
    for (const auto& [name, status] : table) {
        if (speed == name) {
            return status;
        }
    }
    return "";
}

// Returns the fastest speed whose bit is clear in the mask, scanning from 10G down; 5G and 10G
// count only on 10G ports. Example: a copper port with disabled = 8 | 16 = 24 skips 2G5 and 1G and
// gets speed100M. A mask with every usable speed bit set gives undefined.
std::string negotiatedSpeed(int64_t disabled, bool tenGig) {
    const std::pair<int, const char*> bySpeed[] = {{k10GBit, "speed10G"},   {k5GBit, "speed5G"},
                                                   {k2G5Bit, "speed2G5"},   {k1GBit, "speed1G"},
                                                   {k100MBit, "speed100M"}, {k10MBit, "speed10M"}};
    for (const auto& [bit, name] : bySpeed) {
        bool supported = tenGig || (bit != k10GBit && bit != k5GBit);
        if (supported && (disabled & bit) == 0) {
            return name;
        }
    }
    return "undefined";
}

// Link needs the port listed in fwsim.link and not shut down. Speed reads undefined whenever there
// is no link, and Fdx is true only with a link.
Json portStatus(const State& state, const std::string& port, const Json& config) {
    bool shut = config.value("Shutdown", false);
    bool link = listHas(storedTable(state, "fwsim.link"), port) && !shut;
    std::string speed = config.value("Speed", std::string("autoNegMode"));
    const Json mask = config.value("AdvertiseDisabled", Json(0));
    int64_t disabled = mask.is_number_integer() ? mask.get<int64_t>() : 0;
    std::string status = forcedSpeedStatus(speed);
    // A forced Fdx mode still ends up half duplex when the Fdx bit (2) is set in
    // AdvertiseDisabled.
    bool fdx = speed.find("Hdx") == std::string::npos && (disabled & kFdxBit) == 0;
    if (status.empty()) {
        status = negotiatedSpeed(disabled, state.isTenGig(port));
    }
    // Example: AdvertiseDisabled 3 with autoNegMode makes fdx false and sets the Hdx bit, so the
    // port reports no link even when it is listed in fwsim.link.
    if (!fdx && (disabled & kHdxBit) != 0) {
        status = "undefined";  // every duplex mode switched off: no link possible
        link = false;
    }
    return Json{{"Link", link}, {"Speed", link ? status : "undefined"}, {"Fdx", link && fdx}};
}

}  // namespace

// Non-array and odd-length lists fail, and an empty array passes. Example: [1,10,20,20] holds 1 to
// 10 and 20; [5,3] fails because first > last.
bool ValidVlanList(const Json& list) {
    if (!list.is_array() || list.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < list.size(); i += 2) {
        if (!inRange(list[i], 1, 4095) || !inRange(list[i + 1], 1, 4095) ||
            list[i].get<int64_t>() > list[i + 1].get<int64_t>()) {
            return false;
        }
    }
    return true;
}

// Positions 2, 5, 8, 11 and 14 must be colons and the other twelve characters hex digits. Hyphen
// or dot separators fail.
bool ValidMacAddress(const std::string& text) {
    if (text.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        bool sep = i % 3 == 2;
        if (sep ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// All three native VLANs and both lists are validated whatever the Mode, so a bad HybridVlans is
// refused even in access mode.
Reason CheckVlanPort(const State&, const Json&, Json& r) {
    Reason why = firstOf({
        need(oneOf(r["Mode"], {"access", "trunk", "hybrid"}), "Mode",
             "one of access, trunk, hybrid"),
        need(inRange(r["AccessVlan"], 1, 4095), "AccessVlan", "a VLAN id from 1 to 4095"),
        need(inRange(r["TrunkNativeVlan"], 1, 4095), "TrunkNativeVlan", "a VLAN id from 1 to 4095"),
        need(inRange(r["HybridNativeVlan"], 1, 4095), "HybridNativeVlan",
             "a VLAN id from 1 to 4095"),
        need(ValidVlanList(r["TrunkVlans"]), "TrunkVlans", "pairs of VLAN ids, first <= last"),
        need(ValidVlanList(r["HybridVlans"]), "HybridVlans", "pairs of VLAN ids, first <= last"),
        need(oneOf(r["HybridEgressTagging"], {"untagThis", "tagThis", "tagAll", "untagAll"}),
             "HybridEgressTagging", "one of untagThis, tagThis, tagAll, untagAll"),
    });
    if (!why) {
        // On acceptance, PortVlan is overwritten with the native VLAN of the active mode. For
        // example, Mode trunk with TrunkNativeVlan 20 stores PortVlan 20, whatever PortVlan the
        // caller sent.
        const std::string mode = r["Mode"];
        r["PortVlan"] = mode == "access"  ? r["AccessVlan"]
                        : mode == "trunk" ? r["TrunkNativeVlan"]
                                          : r["HybridNativeVlan"];
    }
    return why;
}

// Only AccessVlans is checked; other members of the record pass untouched.
Reason CheckGlobalVlans(const State&, const Json&, Json& r) {
    return need(ValidVlanList(r["AccessVlans"]), "AccessVlans", "pairs of VLAN ids, first <= last");
}

// The key decides the port class. A key that is not a string counts as not 10G, so force5G and
// force10G are refused for it. An unknown speed is reported as "not a speed mode" before the
// too-fast rule, because that rule comes first in the list.
Reason CheckPortConfig(const State& state, const Json& key, Json& r) {
    bool tenGig = key.is_string() && state.isTenGig(key.get<std::string>());
    bool speedKnown = oneOf(r["Speed"], {"autoNegMode", "force10ModeHdx", "force10ModeFdx",
                                         "force100ModeHdx", "force100ModeFdx", "force1GModeFdx",
                                         "force2G5ModeFdx", "force5GModeFdx", "force10GModeFdx"});
    bool tooFast = oneOf(r["Speed"], {"force5GModeFdx", "force10GModeFdx"}) && !tenGig;
    return firstOf({
        need(speedKnown, "Speed", "not a speed mode"),
        need(!tooFast, "Speed", "faster than this port can run"),
        need(inRange(r["AdvertiseDisabled"], 0, 1023), "AdvertiseDisabled",
             "a bit mask from 0 to 1023"),
        need(oneOf(r["MediaType"], {"rj45", "sfp", "dual"}), "MediaType", "one of rj45, sfp, dual"),
        need(oneOf(r["FC"], {"off", "on"}), "FC", "off or on"),
        need(inRange(r["MTU"], 1518, 10240), "MTU", "from 1518 to 10240"),
        need(printableText(r["Description"], 200), "Description", "printable, at most 200"),
    });
}

// Each member is checked on its own; no rule ties MaxPower to Mode.
Reason CheckPoeConfig(const State&, const Json&, Json& r) {
    return firstOf({
        need(oneOf(r["Mode"], {"disable", "poeDot3af", "poePlusDot3at", "poePlusDot3bt"}), "Mode",
             "one of disable, poeDot3af, poePlusDot3at, poePlusDot3bt"),
        need(oneOf(r["Priority"], {"low", "high", "critical"}), "Priority",
             "one of low, high, critical"),
        need(oneOf(r["Lldp"], {"enable", "disable"}), "Lldp", "enable or disable"),
        need(inRange(r["MaxPower"], 0, 90), "MaxPower", "watts from 0 to 90"),
        need(oneOf(r["Structure"], {"2Pair", "4Pair"}), "Structure", "2Pair or 4Pair"),
    });
}

// Refuses member names that are not ports of the current naming, names listed twice in the record,
// and ports already in another stored group. The group being written is skipped by comparing keys,
// so resending a group's own members passes.
Reason CheckAggrGroup(const State& state, const Json& key, Json& r) {
    if (!oneOf(r["AggrMode"], {"disabled", "static", "lacpActive", "lacpPassive"})) {
        return "AggrMode: one of disabled, static, lacpActive, lacpPassive";
    }
    std::set<std::string> seen;
    for (const auto& p : r["PortMembers"]) {
        if (!p.is_string() || !state.isPort(p.get<std::string>())) {
            return "PortMembers: " + p.dump() + " is not a port";
        }
        if (!seen.insert(p.get<std::string>()).second) {
            return "PortMembers: " + p.get<std::string>() + " is listed twice";
        }
    }
    for (const auto& g : storedTable(state, "aggregation.config.group")) {
        if (!g.is_object() || g.value("key", Json()) == key || !g.contains("val")) {
            continue;
        }
        // value supplies an empty list when a stored group has no PortMembers.
        for (const auto& p : g["val"].value("PortMembers", Json::array())) {
            if (p.is_string() && seen.count(p.get<std::string>())) {
                return "PortMembers: " + p.get<std::string>() + " belongs to group " +
                       g["key"].dump();
            }
        }
    }
    return std::nullopt;
}

Reason CheckSystemInfo(const State&, const Json&, Json& r) {
    return firstOf({
        need(validHostname(r["Hostname"]), "Hostname",
             "at most 63 letters, digits and inner hyphens"),
        need(printableText(r["Contact"], 255), "Contact", "printable, at most 255"),
        need(printableText(r["Location"], 255), "Location", "printable, at most 255"),
    });
}

// The zone is accepted when ParseZoneOffset yields a result for it; a zone that is not a string
// fails without being parsed.
Reason CheckZoneOffset(const State&, const Json&, Json& r) {
    bool zoneOk =
        r["SystemTimeZone"].is_string() && ParseZoneOffset(r["SystemTimeZone"].get<std::string>());
    return firstOf({
        need(zoneOk, "SystemTimeZone", "an offset such as +8, -5 or +5:30"),
        need(printableText(r["SystemLocation"], 64), "SystemLocation", "printable, at most 64"),
    });
}

Reason CheckDaylightSaving(const State&, const Json&, Json& r) {
    return firstOf({
        need(printableText(r["TimeZoneAcronym"], 64), "TimeZoneAcronym", "printable, at most 64"),
        need(oneOf(r["SummerTimeMode"], {"disabled", "recurring", "nonRecurring"}),
             "SummerTimeMode", "one of disabled, recurring, nonRecurring"),
    });
}

Reason CheckFan(const State&, const Json&, Json& r) {
    Reason why = firstOf({
        need(inRange(r["auto_mode"], 0, 1), "auto_mode", "0 or 1"),
        need(inRange(r["fan_duty"], 0, 100), "fan_duty", "a percentage from 0 to 100"),
    });
    if (!why) {
        // In automatic mode the controller keeps its own duty for the
        // current temperature; the fans follow the duty in use.
        int64_t duty = r["auto_mode"] == 1 ? 40 : r["fan_duty"].get<int64_t>();
        r["fan_duty"] = duty;
        r["fan1"] = duty * 75;
        r["fan2"] = duty == 0 ? 0 : duty * 75 - 25;
    }
    return why;
}

Reason CheckLoopProtect(const State&, const Json&, Json& r) {
    return firstOf({
        need(inRange(r["TransmitInterval"], 1, 10), "TransmitInterval", "seconds from 1 to 10"),
        need(inRange(r["ShutdownPeriod"], 0, 604800), "ShutdownPeriod", "seconds from 0 to 604800"),
    });
}

// Gives one entry per port, in state.ports order. A port with no usable port.config entry is
// reported from an empty config: autoNegMode, not shut down, nothing disabled.
Json PortStatusView(const State& state) {
    Json out = Json::array();
    for (const auto& port : state.ports) {
        const Json* config = findKeyed(storedTable(state, "port.config"), port);
        bool usable = config != nullptr && config->is_object();
        out.push_back(
            {{"key", port}, {"val", portStatus(state, port, usable ? *config : Json::object())}});
    }
    return out;
}

// Covers only the first kPoePortCount ports, or fewer if state.ports is shorter. A port is pdOn
// when its PoE Mode is not disable, it is listed in fwsim.pd, and it is not shut down; a missing
// PoE entry reads as disabled. Powered ports report fixed figures and all others report zeros.
Json PoeStatusView(const State& state) {
    Json out = Json::array();
    for (size_t i = 0; i < state.ports.size() && i < kPoePortCount; ++i) {
        const std::string& port = state.ports[i];
        const Json* poe = findKeyed(storedTable(state, "poe.config.interface"), port);
        const Json* cfg = findKeyed(storedTable(state, "port.config"), port);
        bool enabled = poe && poe->is_object() && poe->value("Mode", std::string()) != "disable";
        bool shut = cfg && cfg->is_object() && cfg->value("Shutdown", false);
        bool powered = enabled && listHas(storedTable(state, "fwsim.pd"), port) && !shut;
        Json val = {{"CurrentState", !enabled  ? "disabled"
                                     : powered ? "pdOn"
                                               : "noPdDetected"},
                    {"PdClass", powered ? 4 : 0},
                    {"PowerRequested", powered ? 25500 : 0},
                    {"PowerUsed", powered ? 6200 : 0}};
        out.push_back({{"key", port}, {"val", val}});
    }
    return out;
}

// Maps each port name to its 1-based position in state.ports, so the first port gets 1.
Json PortNameMapView(const State& state) {
    Json out = Json::array();
    for (size_t i = 0; i < state.ports.size(); ++i) {
        out.push_back({{"key", state.ports[i]}, {"val", i + 1}});
    }
    return out;
}

// Gives one entry per well-formed stored group, in stored order. A missing AggrMode reads as
// disabled, and a disabled group reports no aggregated ports even when it has configured members.
Json AggrStatusView(const State& state) {
    Json out = Json::array();
    for (const auto& g : storedTable(state, "aggregation.config.group")) {
        if (!g.is_object() || !g.contains("val") || !g["val"].is_object()) {
            continue;
        }
        const Json& v = g["val"];
        std::string mode = v.value("AggrMode", std::string("disabled"));
        Json ports = mode == "disabled" ? Json::array() : v.value("PortMembers", Json::array());
        out.push_back({{"key", g.value("key", Json())},
                       {"val", {{"AggregatedPorts", ports}, {"AggrMode", mode}}}});
    }
    return out;
}

// Renders the local time from LocalSeconds in the clock's configured format and returns that
// format next to it.
Json SystemTimeView(const State& state) {
    return Json{{"SystemCurTime", FormatTime(LocalSeconds(state), state.clock.format)},
                {"SystemCurTimeFormat", state.clock.format}};
}

}  // namespace fwsim
