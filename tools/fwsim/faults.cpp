/*
 * Keeps the faults and delays that tests inject, with each map keyed by a JSON-RPC method name or
 * an HTTP path. SetFault and SetDelay check the test's parameters and then replace or remove one
 * entry. Take and DelayMs are consulted for each incoming call. Take counts the call against the
 * matching rule: it first uses up skip, then times, and removes the rule when times reaches zero.
 */
#include "faults.hpp"

namespace fwsim {
namespace {

std::optional<FaultMode> modeOf(const std::string& text) {
    if (text == "error") {
        return FaultMode::Error;
    }
    if (text == "close") {
        return FaultMode::Close;
    }
    if (text == "garbage") {
        return FaultMode::Garbage;
    }
    return std::nullopt;
}

// Paths start with '/'. They get HTTP defaults and never fall back to the "*" entry.
bool isPath(const std::string& name) {
    return !name.empty() && name.front() == '/';
}

std::optional<uint32_t> count(const Json& v) {
    // Only non-negative JSON integers that fit in 32 bits count. Negative numbers and floats are
    // refused.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
        return std::nullopt;
    }
    return v.get<uint32_t>();
}

}  // namespace

Outcome FaultTable::SetFault(const Json& params) {
    if (!params.is_array() || params.size() != 1 || !params[0].is_object() ||
        !params[0].value("method", Json()).is_string() ||
        !params[0].value("mode", Json()).is_string()) {
        return BadParams("expected [{\"method\": name, \"mode\": error|close|garbage|off, ...}]");
    }
    const Json& p = params[0];
    // Setting a rule replaces any earlier one for the same name, which also resets its skip and
    // times counts.
    const std::string name = p["method"], mode = p["mode"];
    if (mode == "off") {
        rules_.erase(name);
        return Json();
    }
    Rule rule;
    auto m = modeOf(mode);
    auto skip = p.contains("skip") ? count(p["skip"]) : std::optional<uint32_t>(0);
    // Without "times" the rule fails every call after the skipped ones until it is removed. An
    // explicit 0 is refused.
    auto times = p.contains("times") ? count(p["times"]) : std::nullopt;
    if (!m || !skip || (p.contains("times") && (!times || *times == 0))) {
        return BadParams("mode: error, close, garbage or off; skip and times: counts, times > 0");
    }
    if ((p.contains("code") && !p["code"].is_number_integer()) ||
        (p.contains("message") && !p["message"].is_string()) ||
        (p.contains("body") && !p["body"].is_string())) {
        return BadParams("code: an integer; message and body: text");
    }
    rule.action.mode = *m;
    // The default code is an HTTP status for paths and a JSON-RPC error code for methods.
    rule.action.code = p.value("code", isPath(name) ? 500 : -32000);
    rule.action.message = p.value("message", rule.action.message);
    rule.action.body =
        p.value("body", std::string("<html><head><title>500 Internal Server Error</title></head>"
                                    "<body>Internal Server Error</body></html>\n"));
    if (p.contains("key")) {
        rule.key = p["key"];
    }
    rule.skip = *skip;
    rule.times = times;
    rules_[name] = rule;
    return Json();
}

Outcome FaultTable::SetDelay(const Json& params) {
    if (!params.is_array() || params.size() != 1 || !params[0].is_object() ||
        !params[0].value("method", Json()).is_string() ||
        !params[0].value("ms", Json()).is_number_integer()) {
        return BadParams("expected [{\"method\": name, \"ms\": milliseconds}]");
    }
    const std::string name = params[0]["method"];
    int64_t ms = params[0]["ms"];
    // A value of 0 removes the delay. Values outside 0..kMaxDelayMs are refused.
    if (ms < 0 || ms > kMaxDelayMs) {
        return BadParams("ms: from 0 to 60000");
    }
    if (ms == 0) {
        delays_.erase(name);
    } else {
        delays_[name] = ms;
    }
    return Json();
}

void FaultTable::Clear() {
    rules_.clear();
    delays_.clear();
}

std::optional<FaultAction> FaultTable::Take(const std::string& name, const Json& params) {
    auto it = rules_.find(name);
    // An exact rule wins even when its key does not match. "*" is consulted only when no rule is
    // stored under the name.
    if (it == rules_.end() && !isPath(name)) {
        it = rules_.find("*");
    }
    if (it == rules_.end()) {
        return std::nullopt;
    }
    Rule& r = it->second;
    // Calls whose first parameter differs from key neither fail nor use up skip. Example: skip 2
    // with times 1 lets two calls through, fails the third, then removes the rule.
    if (r.key && !(params.is_array() && !params.empty() && params[0] == *r.key)) {
        return std::nullopt;
    }
    if (r.skip > 0) {
        --r.skip;
        return std::nullopt;
    }
    FaultAction action = r.action;
    if (r.times && --*r.times == 0) {
        rules_.erase(it);
    }
    return action;
}

int64_t FaultTable::DelayMs(const std::string& name) const {
    auto it = delays_.find(name);
    // Same lookup as Take: the exact name first, then "*" for method names. Returns 0 when neither
    // is set.
    if (it == delays_.end() && !isPath(name)) {
        it = delays_.find("*");
    }
    return it == delays_.end() ? 0 : it->second;
}

}  // namespace fwsim
