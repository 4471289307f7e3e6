#include "methods.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "icfg.hpp"
#include "tables.hpp"

namespace fwsim {
namespace {

using Handler = std::function<Outcome(State&, const Json&)>;

// A stored table. Read-only members may be read but never set.
struct StoredSpec {
    // With writable false only .get is registered. check receives the key and the fully merged
    // record and returns a message to refuse it; readOnly names members that .set refuses.
    const char* name;
    bool writable;
    RecordCheck check;
    std::vector<std::string> readOnly;
};

// A table computed from others when read.
struct ComputedSpec {
    const char* name;
    Json (*view)(const State&);
};

Json usersView(const State& s) {
    return s.users.List();
}
// Gives an empty address when boardinfo is missing or is not an object.
Json macaddrView(const State& s) {
    auto board = s.tables.find("systemUtility.status.boardinfo");
    Json mac = board != s.tables.end() && board->is_object()
                   ? board->value("BoardMacAddress", Json(""))
                   : Json("");
    return Json{{"BoardMacAddress", mac}};
}

// Tables marked not writable but having special setters (syslog, image upload, configuration copy)
// get their .set from the Registry's explicit adds; marking them writable would register the name
// twice and abort.
const std::vector<StoredSpec>& storedSpecs() {
    static const std::vector<StoredSpec> specs = {
        {"vlan.config.interface", true, CheckVlanPort, {}},
        {"vlan.config.global.main", true, CheckGlobalVlans, {}},
        {"port.config", true, CheckPortConfig, {}},
        {"poe.config.interface", true, CheckPoeConfig, {}},
        {"aggregation.config.group", true, CheckAggrGroup, {}},
        {"systemUtility.config.systemInfo", true, CheckSystemInfo, {}},
        {"systemUtility.config.tzoff", true, CheckZoneOffset, {}},
        {"daylightSaving.config.global", true, CheckDaylightSaving, {}},
        {"systemUtility.config.fan",
         true,
         CheckFan,
         {"sku", "fannum", "fan1", "fan2", "fan3", "fan4", "fan5"}},
        {"loopProtect.config.global", true, CheckLoopProtect, {}},
        {"https.config.global", true, nullptr, {}},
        {"ssh.config.global", true, nullptr, {}},
        {"systemUtility.control.resetButton", true, nullptr, {}},
        {"mac.status.fdb.full", false, nullptr, {}},
        {"firmware.status.switch", false, nullptr, {}},
        {"firmware.status.imageUpload", false, nullptr, {}},
        {"firmware.control.imageUpload", false, nullptr, {}},
        {"systemUtility.status.boardinfo", false, nullptr, {}},
        {"systemUtility.status.thermal", false, nullptr, {}},
        {"syslog.config.entry", false, nullptr, {}},
        {"icfg.control.copy", false, nullptr, {}},
    };
    return specs;
}

const std::vector<ComputedSpec>& computedSpecs() {
    // Each view runs on every read. Because reads go through ReadTable, a value stored in
    // state.overrides replaces the view's output.
    static const std::vector<ComputedSpec> specs = {
        {"port.status", PortStatusView},
        {"poe.status.interface", PoeStatusView},
        {"port.namemap", PortNameMapView},
        {"aggregation.status.group", AggrStatusView},
        {"systemUtility.config.systemTime", SystemTimeView},
        {"systemUtility.config.macaddr", macaddrView},
        {"users.config.global", usersView},
    };
    return specs;
}

const ComputedSpec* findComputed(const std::string& table) {
    for (const auto& c : computedSpecs()) {
        if (table == c.name) {
            return &c;
        }
    }
    return nullptr;
}

// Apart from exact equality, only a text key matching the decimal form of an integer key is
// accepted: "1" finds key 1, but "01" does not.
bool keyMatches(const Json& stored, const Json& given) {
    if (stored == given) {
        return true;
    }
    // A key may be given as text for a numeric key, as ["1"] for key 1.
    if (given.is_string() && stored.is_number_integer()) {
        return given.get<std::string>() == stored.dump();
    }
    return false;
}

// A linear scan that returns the first match and skips entries that are not objects or have no
// "key".
Json* findEntry(Json& table, const Json& key) {
    if (!table.is_array()) {
        return nullptr;
    }
    for (auto& e : table) {
        if (e.is_object() && e.contains("key") && keyMatches(e["key"], key)) {
            return &e;
        }
    }
    return nullptr;
}

// "<table>.get": [] gives the whole table; for a keyed table [key] gives
// one entry's value.
Outcome getFrom(Json table, const Json& params) {
    if (params.is_null() || (params.is_array() && params.empty())) {
        return table;
    }
    // A table that is not an array cannot be addressed by key, so [x] is refused for it.
    if (!params.is_array() || params.size() != 1 || !table.is_array()) {
        return BadParams(table.is_array() ? "expected [] or [key]" : "expected []");
    }
    Json* entry = findEntry(table, params[0]);
    if (entry == nullptr) {
        return BadParams("no such entry: " + params[0].dump());
    }
    return (*entry)["val"];
}

// An integer member accepts a float only when it has no fraction (3.0 but not 3.5); another
// numeric member accepts any number; every other member needs exactly the same JSON type, so a
// null member accepts only null.
bool sameKind(const Json& current, const Json& given) {
    if (current.is_number_integer()) {
        return given.is_number_integer() ||
               (given.is_number_float() && std::trunc(given.get<double>()) == given.get<double>());
    }
    if (current.is_number()) {
        return given.is_number();
    }
    return current.type() == given.type();
}

std::string kindName(const Json& v) {
    return v.is_number_integer() ? "an integer" : std::string("a ") + v.type_name();
}

// A patch can change existing members but never add new ones. It returns the first refusal or
// nullopt, and the record is changed in place up to the refused member, which is why callers pass
// a copy. Example: {"x": 1500.0} on an integer member stores the integer 1500.
std::optional<std::string> mergeMembers(Json& record, const Json& patch, const StoredSpec& spec) {
    if (!record.is_object() || !patch.is_object()) {
        return std::string("an object is required");
    }
    for (const auto& [member, value] : patch.items()) {
        if (!record.contains(member)) {
            return "unknown member " + member;
        }
        if (std::count(spec.readOnly.begin(), spec.readOnly.end(), member) != 0) {
            return member + " is read-only";
        }
        Json& current = record[member];
        if (!sameKind(current, value)) {
            return member + ": " + kindName(current) + " is required";
        }
        current = current.is_number_integer() && value.is_number_float()
                      ? Json(static_cast<int64_t>(value.get<double>()))
                      : value;
    }
    return std::nullopt;
}

// The merge works on a copy, so a refused patch leaves target untouched; the table check sees the
// whole merged record, and unkeyed tables pass a null key.
Outcome applyPatch(State& state, const StoredSpec& spec, const Json& key, Json& target,
                   const Json& patch) {
    Json record = target;
    auto why = mergeMembers(record, patch, spec);
    if (!why && spec.check != nullptr) {
        why = spec.check(state, key, record);
    }
    if (why) {
        return BadParams(*why);
    }
    target = std::move(record);
    return Json();
}

// "<table>.set": [key, {members}] for keyed tables, [{members}] otherwise.
Outcome setStored(State& state, const StoredSpec& spec, const Json& params) {
    // The shape of the stored table decides the parameter form: an array means a keyed table.
    Json& table = state.table(spec.name);
    if (table.is_array()) {
        if (!params.is_array() || params.size() != 2) {
            return BadParams("expected [key, {members}]");
        }
        Json* entry = findEntry(table, params[0]);
        if (entry == nullptr) {
            return BadParams("no such entry: " + params[0].dump());
        }
        // The stored key is passed, not the given one, so a check sees key 1 even when the call
        // named it "1".
        return applyPatch(state, spec, (*entry)["key"], (*entry)["val"], params[1]);
    }
    if (!params.is_array() || params.size() != 1) {
        return BadParams("expected [{members}]");
    }
    return applyPatch(state, spec, Json(), table, params[0]);
}

// The single object of a one-element parameter list, with the members
// the method knows.
std::optional<Json> singleObject(const Json& params, std::initializer_list<const char*> members) {
    if (!params.is_array() || params.size() != 1 || !params[0].is_object()) {
        return std::nullopt;
    }
    for (const auto& [m, _] : params[0].items()) {
        if (std::none_of(members.begin(), members.end(), [&](const char* k) { return m == k; })) {
            return std::nullopt;
        }
    }
    return params[0];
}

Outcome setSystemTime(State& state, const Json& params) {
    auto p = singleObject(params, {"SystemCurTime"});
    if (!p || !p->value("SystemCurTime", Json()).is_string()) {
        return BadParams("expected [{\"SystemCurTime\": text}]");
    }
    auto local = ParseTime((*p)["SystemCurTime"].get<std::string>());
    if (!local) {
        return BadParams("SystemCurTime: a time such as Mon Mar 01 12:00:00 2021 is required");
    }
    // The local offset is LocalSeconds minus switch UTC. Example: with local time two hours ahead,
    // the offset is 7200, so a given local 12:00 sets switch UTC to 10:00.
    SetSwitchUtc(state.clock, *local - (LocalSeconds(state) - SwitchUtcSeconds(state.clock)));
    return Json();
}

std::string upper(std::string s) {
    for (auto& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

Outcome setBoardMac(State& state, const Json& params) {
    auto p = singleObject(params, {"BoardMacAddress"});
    if (!p || !p->value("BoardMacAddress", Json()).is_string() ||
        !ValidMacAddress((*p)["BoardMacAddress"].get<std::string>())) {
        return BadParams("expected [{\"BoardMacAddress\": \"AA:BB:CC:DD:EE:FF\"}]");
    }
    Json& board = state.table("systemUtility.status.boardinfo");
    // The old address is captured before the overwrite so that MAC table entries keyed on it can
    // be renamed.
    const Json old = board["BoardMacAddress"];
    board["BoardMacAddress"] = upper((*p)["BoardMacAddress"].get<std::string>());
    // The switch's own address in the MAC table follows the board's.
    for (auto& e : state.table("mac.status.fdb.full")) {
        // Only two-part keys whose second part equals the old board address are renamed to the
        // new, upper-cased one.
        if (e["key"].is_array() && e["key"].size() == 2 && e["key"][1] == old) {
            e["key"][1] = board["BoardMacAddress"];
        }
    }
    return Json();
}

Outcome addLogEntry(State& state, const Json& params) {
    auto p = singleObject(params, {"entryType", "entryContent"});
    static const char* types[] = {"Emergency", "Alert",  "Critical",      "Error",
                                  "Warning",   "Notice", "Informational", "Debug"};
    // entryType must match one of the eight severity names exactly, including case.
    if (!p || !p->value("entryType", Json()).is_string() ||
        !p->value("entryContent", Json()).is_string()) {
        return BadParams("expected [{\"entryType\": text, \"entryContent\": text}]");
    }
    const std::string type = (*p)["entryType"], content = (*p)["entryContent"];
    if (std::none_of(std::begin(types), std::end(types),
                     [&](const char* t) { return type == t; })) {
        return BadParams("entryType: a syslog severity such as Notice is required");
    }
    // The 1 to 1024 limit counts bytes, not characters.
    if (content.empty() || content.size() > 1024) {
        return BadParams("entryContent: 1 to 1024 characters are required");
    }
    AppendLog(state, type, content);
    return Json();
}

bool fetchableUrl(const std::string& text) {
    auto u = boost::urls::parse_absolute_uri(text);
    if (!u) {
        return false;
    }
    std::string scheme = u->scheme();
    return (scheme == "http" || scheme == "https" || scheme == "tftp" || scheme == "ftp") &&
           !u->encoded_host().empty();
}

Outcome startImageUpload(State& state, const Json& params) {
    auto p = singleObject(params, {"DoUpload", "ImageType", "Url"});
    // The request is merged onto a copy of the current control record through a temporary writable
    // spec, so only existing members of the same type are accepted.
    Json request = state.table("firmware.control.imageUpload");
    StoredSpec spec{"firmware.control.imageUpload", true, nullptr, {}};
    if (!p || mergeMembers(request, *p, spec)) {
        return BadParams("expected [{\"DoUpload\": bool, \"ImageType\": text, \"Url\": text}]");
    }
    if (request["ImageType"] != "firmware" && request["ImageType"] != "bootloader") {
        return BadParams("ImageType: firmware or bootloader");
    }
    // With DoUpload false the URL is not checked and the upload status is not touched; the request
    // is still stored.
    if (request["DoUpload"].get<bool>() && !fetchableUrl(request["Url"].get<std::string>())) {
        return BadParams("Url: an http, https, tftp or ftp address is required");
    }
    state.table("firmware.control.imageUpload") = request;
    if (request["DoUpload"].get<bool>()) {
        // The simulator never fetches the image: the upload stays in
        // progress until a test decides how it ends.
        state.table("firmware.status.imageUpload") = Json{{"Status", "inProgress"}};
    }
    return Json();
}

class Registry {
  public:
    // The lambdas capture references to elements of function-local static vectors, which live
    // until the program ends. A computed table's ReadTable always returns a value, either the
    // override or the view, so it is dereferenced without a test.
    Registry() {
        for (const auto& spec : storedSpecs()) {
            add(std::string(spec.name) + ".get",
                [&spec](State& s, const Json& p) { return getFrom(s.table(spec.name), p); });
            if (spec.writable) {
                add(std::string(spec.name) + ".set",
                    [&spec](State& s, const Json& p) { return setStored(s, spec, p); });
            }
        }
        for (const auto& spec : computedSpecs()) {
            add(std::string(spec.name) + ".get",
                [&spec](State& s, const Json& p) { return getFrom(*ReadTable(s, spec.name), p); });
        }
        add("systemUtility.config.systemTime.set", setSystemTime);
        add("systemUtility.config.macaddr.set", setBoardMac);
        add("syslog.config.entry.set", addLogEntry);
        add("firmware.control.imageUpload.set", startImageUpload);
        add("icfg.control.copy.set", CopyConfig);
        add("users.config.global.set", [](State& s, const Json& p) { return s.users.ApplySet(p); });
        add("users.config.global.del", [](State& s, const Json& p) { return s.users.ApplyDel(p); });
    }

    const Handler* find(const std::string& method) const {
        auto it = methods_.find(method);
        return it == methods_.end() ? nullptr : &it->second;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, _] : methods_) {
            out.push_back(name);
        }
        return out;
    }

  private:
    // A name registered twice aborts the process on the first registry() call, before any method
    // runs.
    void add(const std::string& name, Handler h) {
        if (!methods_.emplace(name, std::move(h)).second) {
            std::fprintf(stderr, "fwsim: method %s registered twice\n", name.c_str());
            std::abort();
        }
    }

    std::map<std::string, Handler> methods_;
};

const Registry& registry() {
    // A function-local static is initialized once, even when several threads make the first call
    // at the same time.
    static const Registry r;
    return r;
}

const StoredSpec* findStored(const std::string& table) {
    for (const auto& s : storedSpecs()) {
        if (table == s.name) {
            return &s;
        }
    }
    return nullptr;
}

// Members are applied in order: format, then time, then Frozen; a refusal of a later member leaves
// the earlier ones already applied.
Outcome writeClock(State& state, const Json& value) {
    if (!value.is_object()) {
        return BadParams("expected {SystemCurTime, SystemCurTimeFormat, Frozen}");
    }
    if (value.contains("SystemCurTimeFormat")) {
        if (!value["SystemCurTimeFormat"].is_string()) {
            return BadParams("SystemCurTimeFormat: text is required");
        }
        state.clock.format = value["SystemCurTimeFormat"];
    }
    if (value.contains("SystemCurTime")) {
        Outcome set =
            setSystemTime(state, Json::array({{{"SystemCurTime", value["SystemCurTime"]}}}));
        if (!set.ok()) {
            return set;
        }
    }
    if (value.contains("Frozen")) {
        if (!value["Frozen"].is_boolean()) {
            return BadParams("Frozen: a boolean is required");
        }
        // The current switch time is recorded before frozen flips and then set back, so the shown
        // time continues without a jump across freezing or thawing.
        state.clock.frozenAt = SwitchUtcSeconds(state.clock);
        state.clock.frozen = value["Frozen"].get<bool>();
        SetSwitchUtc(state.clock, state.clock.frozenAt);
    }
    return Json();
}

}  // namespace

// Strips one suffix: "port.config.get" gives "port.config". A name that is only the suffix, or
// that has none, comes back unchanged.
std::string TableName(const std::string& name) {
    for (const char* suffix : {".get", ".set", ".del"}) {
        size_t n = std::char_traits<char>::length(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
            return name.substr(0, name.size() - n);
        }
    }
    return name;
}

// Unknown names give kMethodNotFound. JSON exceptions inside a handler, such as get<bool> on a
// member of another type, become kInternalError; other exceptions propagate.
Outcome CallFirmware(State& state, const std::string& method, const Json& params) {
    const Handler* h = registry().find(method);
    if (h == nullptr) {
        return Fault{kMethodNotFound, "Method not found: " + method};
    }
    try {
        return (*h)(state, params);
    } catch (const Json::exception& e) {
        return Fault{kInternalError, std::string("Internal error: ") + e.what()};
    }
}

bool IsFirmwareMethod(const std::string& method) {
    return registry().find(method) != nullptr;
}

std::vector<std::string> FirmwareMethodNames() {
    return registry().names();
}

// The suffix is stripped first, so method names are accepted too. For a computed table an override
// wins over the view; for a stored table the result is nullopt when it is absent.
std::optional<Json> ReadTable(State& state, const std::string& name) {
    const std::string table = TableName(name);
    if (const ComputedSpec* c = findComputed(table)) {
        auto it = state.overrides.find(table);
        return it != state.overrides.end() ? *it : c->view(state);
    }
    auto it = state.tables.find(table);
    if (it == state.tables.end()) {
        return std::nullopt;
    }
    return *it;
}

// The time table goes to the clock and users are refused. For computed tables null drops the
// override and any other value replaces the view. A stored table is replaced whole, with no member
// or check validation, but only if it already exists or has a spec.
Outcome WriteTable(State& state, const std::string& name, const Json& value) {
    const std::string table = TableName(name);
    if (table == "systemUtility.config.systemTime") {
        return writeClock(state, value);
    }
    if (table == "users.config.global") {
        return BadParams("users change through users.config.global.set and .del");
    }
    if (findComputed(table) != nullptr) {
        if (value.is_null()) {
            state.overrides.erase(table);
        } else {
            state.overrides[table] = value;
        }
        return Json();
    }
    if (!state.tables.contains(table) && findStored(table) == nullptr) {
        return BadParams("no such table: " + table);
    }
    state.tables[table] = value;
    return Json();
}

// Works only on existing array tables. It replaces the value of the entry keyMatches finds, or
// else appends a new entry with the key exactly as given.
Outcome WriteTableEntry(State& state, const std::string& name, const Json& key, const Json& value) {
    const std::string table = TableName(name);
    auto it = state.tables.find(table);
    if (it == state.tables.end() || !it->is_array()) {
        return BadParams("not a keyed table: " + table);
    }
    if (Json* entry = findEntry(*it, key)) {
        (*entry)["val"] = value;
    } else {
        it->push_back(Json{{"key", key}, {"val", value}});
    }
    return Json();
}

}  // namespace fwsim
