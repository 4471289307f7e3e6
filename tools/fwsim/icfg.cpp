/*
 * Turns the switch's configuration tables into command text and applies command text back to them.
 * Each Command row ties command words to a table, a member and a value kind, and the same rows
 * drive both directions: renderValue writes a member as a line, while match and setMember read a
 * line into it. ApplyConfigText edits a copy of the State through TextApplier, runs the table
 * checks, and replaces the state only when no line or check failed. CopyConfig uses both
 * directions to move text between the running and startup configurations. The remaining functions
 * parse URL-encoded and multipart form bodies.
 */
#include "icfg.hpp"

#include <cctype>
#include <charconv>

#include "tables.hpp"

namespace fwsim {
namespace {

const char* kVlanTable = "vlan.config.interface";
const char* kPortTable = "port.config";
const char* kPoeTable = "poe.config.interface";
const char* kInfoTable = "systemUtility.config.systemInfo";
const char* kGlobalVlanTable = "vlan.config.global.main";

// How a member's value is written and read: Text as is, Int as a JSON number, VlanList as ranges,
// and Flag as the command with or without "no ".
enum class Kind { Text, Int, VlanList, Flag };

// One configuration command and the member it carries. A flag renders as
// the command when true and with "no " in front when false.
struct Command {
    const char* words;
    const char* table;
    const char* member;
    Kind kind;
};

// Commands stored in per-port tables keyed by interface name. Rows are rendered in this order, and
// match takes the first row whose words start the line at a word boundary.
const Command kInterfaceCommands[] = {
    {"switchport mode", kVlanTable, "Mode", Kind::Text},
    {"switchport access vlan", kVlanTable, "AccessVlan", Kind::Int},
    {"switchport trunk native vlan", kVlanTable, "TrunkNativeVlan", Kind::Int},
    {"switchport trunk allowed vlan", kVlanTable, "TrunkVlans", Kind::VlanList},
    {"switchport trunk vlan tag native", kVlanTable, "TrunkTagNativeVlan", Kind::Flag},
    {"switchport hybrid native vlan", kVlanTable, "HybridNativeVlan", Kind::Int},
    {"switchport hybrid allowed vlan", kVlanTable, "HybridVlans", Kind::VlanList},
    {"switchport hybrid ingress-filtering", kVlanTable, "HybridIngressFiltering", Kind::Flag},
    {"switchport hybrid egress-tag", kVlanTable, "HybridEgressTagging", Kind::Text},
    {"speed", kPortTable, "Speed", Kind::Text},
    {"advertise-disabled", kPortTable, "AdvertiseDisabled", Kind::Int},
    {"shutdown", kPortTable, "Shutdown", Kind::Flag},
    {"poe mode", kPoeTable, "Mode", Kind::Text},
    {"poe priority", kPoeTable, "Priority", Kind::Text},
    {"poe max-power", kPoeTable, "MaxPower", Kind::Int},
};

// These commands set members of one plain object, not of a keyed table.
const Command kSystemCommands[] = {
    {"hostname", kInfoTable, "Hostname", Kind::Text},
    {"system contact", kInfoTable, "Contact", Kind::Text},
    {"system location", kInfoTable, "Location", Kind::Text},
};

// Lists are flat pairs of range ends: [1, 1, 10, 20] gives "1,10-20". A last element without a
// partner is skipped.
std::string vlanListText(const Json& list) {
    std::string out;
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        int64_t a = list[i].get<int64_t>(), b = list[i + 1].get<int64_t>();
        out +=
            (out.empty() ? "" : ",") + std::to_string(a) + (a == b ? "" : "-" + std::to_string(b));
    }
    return out;
}

// Accepts a leading minus, unlike clock's number. Empty text and trailing characters are refused.
std::optional<int64_t> integer(std::string_view s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// The reverse of vlanListText: "1,10-20" gives [1, 1, 10, 20], and a single VLAN is stored as a
// pair of equal ends. An empty item, as in "1,,2", fails the whole list.
std::optional<Json> vlanList(std::string_view text) {
    Json out = Json::array();
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        size_t dash = item.find('-');
        auto a = integer(item.substr(0, dash));
        auto b = dash == std::string_view::npos ? a : integer(item.substr(dash + 1));
        if (!a || !b) {
            return std::nullopt;
        }
        out.push_back(*a);
        out.push_back(*b);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return out;
}

// Keyed tables are arrays of {"key", "val"} entries. The first entry whose key matches is used.
Json* keyedVal(Json& table, const std::string& key) {
    for (auto& e : table) {
        if (e.is_object() && e.value("key", Json()) == key) {
            return &e["val"];
        }
    }
    return nullptr;
}

const Json* keyedVal(const Json& table, const std::string& key) {
    return keyedVal(const_cast<Json&>(table), key);  // the search itself changes nothing
}

const Json& tableOf(const State& state, const char* name) {
    // A missing table reads as an empty object, so lookups in it find nothing and its members read
    // as absent.
    static const Json none = Json::object();
    auto it = state.tables.find(name);
    return it == state.tables.end() ? none : *it;
}

std::string renderValue(const Command& c, const Json& v) {
    switch (c.kind) {
        case Kind::Flag:
            // Anything other than boolean true, including a value of another type, renders in the
            // negated form.
            return v.is_boolean() && v.get<bool>() ? c.words : std::string("no ") + c.words;
        case Kind::VlanList:
            return std::string(c.words) + " " + vlanListText(v);
        case Kind::Int:
            // dump writes a JSON number as plain digits, for example 1500.
            return std::string(c.words) + " " + v.dump();
        case Kind::Text:
            // Strings are written without quotes. Other JSON types fall back to their JSON text.
            return std::string(c.words) + " " + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    return "";
}

void renderInterface(const State& state, const std::string& port, std::string& out) {
    out += "interface " + port + "\n";
    for (const auto& c : kInterfaceCommands) {
        const Json* val = keyedVal(tableOf(state, c.table), port);
        // Only members present in the record produce a line, so a port without a PoE record gets
        // no poe lines.
        if (val != nullptr && val->is_object() && val->contains(c.member)) {
            out += " " + renderValue(c, (*val)[c.member]) + "\n";
        }
    }
    out += "!\n";
}

// Parses the value of one command line into the record member.
std::optional<std::string> setMember(const Command& c, std::string_view rest, bool negated,
                                     Json& record) {
    switch (c.kind) {
        case Kind::Flag:
            // A flag's value comes from the "no" prefix alone: "shutdown" stores true and "no
            // shutdown" stores false.
            record[c.member] = !negated;
            return std::nullopt;
        case Kind::Int:
            if (auto n = integer(rest)) {
                record[c.member] = *n;
                return std::nullopt;
            }
            return "a number is required";
        case Kind::VlanList:
            if (auto l = vlanList(rest)) {
                record[c.member] = *l;
                return std::nullopt;
            }
            return "a VLAN list such as 1,10-20 is required";
        case Kind::Text:
            // Text takes the rest of the line as written, spaces included, and it may be empty.
            record[c.member] = std::string(rest);
            return std::nullopt;
    }
    return "unreadable";
}

struct Parsed {
    const Command* command = nullptr;
    std::string_view rest;
    bool negated = false;
};

// Finds the command a line (without indentation) starts with.
template <size_t N>
Parsed match(std::string_view line, const Command (&commands)[N]) {
    // rfind at position 0 works as a prefix test.
    bool negated = line.rfind("no ", 0) == 0;
    std::string_view body = negated ? line.substr(3) : line;
    for (const auto& c : commands) {
        std::string_view w = c.words;
        // The words must be followed by a space or the end of the line, so "speed" does not match
        // "speedx".
        if (body.rfind(w, 0) != 0 || (body.size() > w.size() && body[w.size()] != ' ')) {
            continue;
        }
        if (negated && c.kind != Kind::Flag) {
            continue;  // only flags take "no"
        }
        std::string_view rest = body.size() > w.size() ? body.substr(w.size() + 1) : "";
        // Flags take no argument, so "shutdown now" matches nothing.
        if (c.kind == Kind::Flag && !rest.empty()) {
            continue;
        }
        return Parsed{&c, rest, negated};
    }
    return Parsed{};
}

void resetToFactory(State& state) {
    // Only the five tables that configuration text can touch are replaced. Every other table keeps
    // its current contents.
    State factory = MakeDefaultState(state.naming);
    for (const char* t : {kVlanTable, kPortTable, kPoeTable, kInfoTable, kGlobalVlanTable}) {
        state.tables[t] = factory.tables[t];
    }
}

// Runs the table checks over every record a configuration text may touch.
void checkAll(State& state, std::vector<std::string>& errors) {
    const std::pair<const char*, RecordCheck> perPort[] = {
        {kVlanTable, CheckVlanPort}, {kPortTable, CheckPortConfig}, {kPoeTable, CheckPoeConfig}};
    for (const auto& [table, check] : perPort) {
        // Each per-port record is checked with its own key. The two whole-object tables below are
        // checked with a null key.
        for (auto& e : state.tables[table]) {
            if (auto why = check(state, e["key"], e["val"])) {
                errors.push_back("interface " + e["key"].get<std::string>() + ": " + *why);
            }
        }
    }
    if (auto why = CheckSystemInfo(state, Json(), state.tables[kInfoTable])) {
        errors.push_back(*why);
    }
    if (auto why = CheckGlobalVlans(state, Json(), state.tables[kGlobalVlanTable])) {
        errors.push_back("vlan: " + *why);
    }
}

class TextApplier {
  public:
    TextApplier(State& work, ApplyReport& report) : work_(work), report_(report) {}

    // number counts every line of the text, blank and '!' lines included, while report_.lines
    // counts only the lines actually handled.
    void line(std::string_view text, size_t number) {
        // Strips a trailing carriage return so CRLF line endings work.
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        size_t indent = text.find_first_not_of(' ');
        // Blank lines, '!' comment lines and everything after "end" are ignored.
        if (indent == std::string_view::npos || text[indent] == '!' || ended_) {
            return;
        }
        ++report_.lines;
        std::optional<std::string> why =
            indent > 0 ? interfaceLine(text.substr(indent)) : topLine(text);
        if (why) {
            report_.errors.push_back("line " + std::to_string(number) + ": " + *why + ": " +
                                     std::string(text));
        }
    }

  private:
    std::optional<std::string> topLine(std::string_view text) {
        // Any top-level line, even one that fails, ends the current interface block, so indented
        // lines after it are refused.
        port_.clear();
        if (text == "end") {
            ended_ = true;
            return std::nullopt;
        }
        if (text.rfind("interface ", 0) == 0) {
            std::string port(text.substr(10));
            if (!work_.isPort(port)) {
                return "no such interface";
            }
            port_ = port;
            return std::nullopt;
        }
        if (text.rfind("vlan ", 0) == 0) {
            auto list = vlanList(text.substr(5));
            if (!list) {
                return "a VLAN list such as 1,10-20 is required";
            }
            // Replaces the whole global VLAN list, so when there are several vlan lines only the
            // last one counts.
            work_.tables[kGlobalVlanTable]["AccessVlans"] = *list;
            return std::nullopt;
        }
        Parsed p = match(text, kSystemCommands);
        if (p.command == nullptr) {
            return "unknown command";
        }
        return setMember(*p.command, p.rest, p.negated, work_.tables[kInfoTable]);
    }

    std::optional<std::string> interfaceLine(std::string_view text) {
        if (port_.empty()) {
            return "not inside an interface";
        }
        Parsed p = match(text, kInterfaceCommands);
        if (p.command == nullptr) {
            return "unknown command";
        }
        // The port exists, but a table such as the PoE one may still hold no record for it.
        Json* record = keyedVal(work_.tables[p.command->table], port_);
        if (record == nullptr) {
            return "not available on this interface";
        }
        return setMember(*p.command, p.rest, p.negated, *record);
    }

    State& work_;
    ApplyReport& report_;
    // The interface being configured; empty outside an interface block.
    std::string port_;
    bool ended_ = false;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// URL-form decoding: "a%20b+c" gives "a b c". A '%' without two hex digits after it fails the
// whole text.
std::optional<std::string> formDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] != '%') {
            out += s[i];
        } else if (i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The value of parameter `name` in a header value such as
// form-data; name="file"; filename="x".
std::string headerParam(std::string_view value, std::string_view name) {
    size_t pos = 0;
    while ((pos = value.find(name, pos)) != std::string_view::npos) {
        // The match must start the text or follow a space or ';'. In 'filename="x"; name="f"', the
        // search for "name" therefore skips the hit inside "filename" and finds the later one.
        bool starts = pos == 0 || value[pos - 1] == ' ' || value[pos - 1] == ';';
        size_t eq = pos + name.size();
        if (starts && eq < value.size() && value[eq] == '=') {
            std::string_view v = value.substr(eq + 1);
            if (!v.empty() && v.front() == '"') {
                // A quoted value runs to the next quote; an unquoted one runs to the next ';'.
                return std::string(v.substr(1, v.find('"', 1) - 1));
            }
            return std::string(v.substr(0, v.find(';')));
        }
        pos = eq;
    }
    return "";
}

// Only s is lowercased, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Reads Content-Disposition and Content-Type from a part's header lines. A part without a name is
// refused.
bool readPartHeaders(std::string_view head, FormPart& part) {
    while (!head.empty()) {
        size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        if (startsWithNoCase(line, "content-disposition:")) {
            std::string_view v = line.substr(20);
            part.name = headerParam(v, "name");
            part.filename = headerParam(v, "filename");
        } else if (startsWithNoCase(line, "content-type:")) {
            std::string_view v = line.substr(13);
            part.contentType = std::string(v.substr(v.find_first_not_of(' ')));
        }
    }
    return !part.name.empty();
}

}  // namespace

std::string RenderRunningConfig(const State& state) {
    const Json& info = tableOf(state, kInfoTable);
    std::string out = "! Running configuration\n";
    for (const auto& c : kSystemCommands) {
        // Every system command is written, with an empty value when its member is missing.
        out += renderValue(c, info.value(c.member, Json(""))) + "\n";
    }
    out += "!\nvlan " +
           vlanListText(tableOf(state, kGlobalVlanTable).value("AccessVlans", Json())) + "\n!\n";
    // Interfaces are written in the order of state.ports.
    for (const auto& port : state.ports) {
        renderInterface(state, port, out);
    }
    return out + "end\n";
}

ApplyReport ApplyConfigText(State& state, std::string_view text, bool merge) {
    // All edits go to a copy, so a failed apply leaves state untouched.
    State work = state;
    if (!merge) {
        // Without merge, the text is applied over factory defaults, so any setting the text omits
        // returns to its default.
        resetToFactory(work);
    }
    ApplyReport report;
    TextApplier applier(work, report);
    size_t number = 0;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        applier.line(text.substr(0, eol), ++number);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    }
    // Table checks run only when every line parsed, so the report holds either line errors or
    // check errors, never both.
    if (report.errors.empty()) {
        checkAll(work, report.errors);
    }
    if (report.errors.empty()) {
        state = std::move(work);
    }
    return report;
}

Outcome CopyConfig(State& state, const Json& params) {
    if (!params.is_array() || params.size() != 1 || !params[0].is_object()) {
        return BadParams("expected [{Copy, SourceConfigType, DestinationConfigType, Merge}]");
    }
    // The stored copy request supplies the defaults. Each given member must already exist there
    // with the same JSON type.
    Json request = state.tables["icfg.control.copy"];
    for (const auto& [member, value] : params[0].items()) {
        if (!request.contains(member) || request[member].type() != value.type()) {
            return BadParams("unknown member or wrong type: " + member);
        }
        request[member] = value;
    }
    const std::string from = request["SourceConfigType"], to = request["DestinationConfigType"];
    bool known = (from == "runningConfig" || from == "startupConfig") &&
                 (to == "runningConfig" || to == "startupConfig");
    if (!known || from == to) {
        return BadParams("copy between runningConfig and startupConfig only");
    }
    // The request is stored before Copy is examined, so a request with Copy false only updates the
    // stored values.
    state.tables["icfg.control.copy"] = request;
    if (!request["Copy"].get<bool>()) {
        return Json();
    }
    if (to == "startupConfig") {
        // Saving renders the current tables. Loading, below, applies the saved text, merged or not
        // as the request says.
        state.startupConfig = RenderRunningConfig(state);
        return Json();
    }
    ApplyReport report = ApplyConfigText(state, state.startupConfig, request["Merge"].get<bool>());
    if (!report.errors.empty()) {
        // Only the first error is reported, and the running state stays as it was.
        return Fault{kInternalError, "startup configuration refused: " + report.errors.front()};
    }
    return Json();
}

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view item = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Empty items, such as the one in "a=1&&b=2", are skipped.
        if (item.empty()) {
            continue;
        }
        size_t eq = item.find('=');
        auto name = formDecode(item.substr(0, eq));
        // An item without '=' gets an empty value, and a repeated name keeps its last value:
        // "a=1&b&a=2" gives a = "2" and b = "".
        auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                  : formDecode(item.substr(eq + 1));
        if (!name || !value) {
            return std::nullopt;
        }
        out[*name] = *value;
    }
    return out;
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
    if (!startsWithNoCase(contentType, "multipart/form-data")) {
        return std::nullopt;
    }
    std::string b = headerParam(contentType, "boundary");
    // Boundaries longer than 70 characters are refused.
    if (b.empty() || b.size() > 70) {
        return std::nullopt;
    }
    return b;
}

// Example with boundary b: the body '--b', CRLF, 'Content-Disposition: form-data; name="f"', CRLF
// CRLF, 'hi', CRLF, '--b--' yields one part named f whose body is "hi".
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view body,
                                                    std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    if (body.rfind(delimiter, 0) != 0) {
        return std::nullopt;
    }
    std::vector<FormPart> parts;
    size_t pos = delimiter.size();
    for (;;) {
        // After a delimiter comes either "--", which closes the body, or a CRLF followed by a
        // part's headers.
        if (body.substr(pos, 2) == "--") {
            return parts;  // closing delimiter; anything after it is epilogue
        }
        if (body.substr(pos, 2) != "\r\n") {
            return std::nullopt;
        }
        size_t headEnd = body.find("\r\n\r\n", pos + 2);
        // A part's body ends just before the CRLF that precedes the next delimiter, so that CRLF
        // is not part of the body.
        size_t next = headEnd == std::string_view::npos
                          ? std::string_view::npos
                          : body.find("\r\n" + delimiter, headEnd + 4);
        if (next == std::string_view::npos) {
            return std::nullopt;
        }
        FormPart part;
        if (!readPartHeaders(body.substr(pos + 2, headEnd - pos - 2), part)) {
            return std::nullopt;
        }
        part.body = std::string(body.substr(headEnd + 4, next - headEnd - 4));
        parts.push_back(std::move(part));
        // Moves past the CRLF and the delimiter to the spot where "--" or the next CRLF is
        // expected.
        pos = next + 2 + delimiter.size();
    }
}

}  // namespace fwsim
