/*
 * Builds the process-wide module registry and shared services, and routes JSON-RPC requests to
 * modules. Registry maps each method to the module whose name is a prefix of it, rejecting
 * overlapping names so the match is unique. Handle wraps the request in an EFContext and calls
 * that module's RPCHandler. Init fills Basics() with the client and the front ports before every
 * module's Init runs. The Call* helpers issue fixed firmware calls through the client and turn
 * failures into fallback values.
 */
#include "efmods/efmain.hpp"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "efmods/cpuportaccesscontrol.hpp"
#include "efmods/dummy.hpp"
#include "qlog/qlog.hpp"
#include "utils/rawjson.hpp"

namespace efmods {
namespace {

// Stands in for a module that is not part of this build yet: it owns its
// name, so its methods are not forwarded to the firmware, answers every call
// with an error and stores nothing.
class PendingModule : public EFMod {
  public:
    // Writes the JSON empty string, which is valid JSON, so this entry never stops the settings
    // file from being written; loads are ignored.
    void ConfigSerializer(ConfigOp op, std::string& text) override {
        if (op == ConfigOp::Save) {
            text = "\"\"";
        }
    }
    void Init(SystemBasics&) override {}
    ModuleAnswer RPCHandler(EFContext&) override { return Failure("Unknown method"); }
};

// The one list of modules.
void registerModules(Registry& r) {
    // A failed Add is logged to both qlog and stderr and then aborts, so the process never runs
    // with a partial list.
    auto add = [&r](const char* name, std::unique_ptr<EFMod> module) {
        if (auto st = r.Add(name, std::move(module)); !st) {
            qlog::Println("efmods: module list is broken:", st.error());
            std::fprintf(stderr, "efmods: module list is broken: %s\n", st.error().message.c_str());
            std::abort();
        }
    };
    // Registration order is the order of Init, of settings load and of save passes.
    add("hwaddr", std::make_unique<PendingModule>());
    add("cpuport", std::make_unique<CPUPortAccessControl>());
    add("test.calc", std::make_unique<calcFeature>());
    add("poe.sched", std::make_unique<PendingModule>());
    add("zolv.finder", std::make_unique<PendingModule>());
    add("plorutil", std::make_unique<PendingModule>());
    add("topology", std::make_unique<PendingModule>());
    add("vlan.config.vlan", std::make_unique<PendingModule>());
    add("wol", std::make_unique<PendingModule>());
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

utils::Status SystemBasics::SetOneValue(std::string_view method, std::string_view key,
                                        const nlohmann::json& value) const {
    if (!client) {
        return vtssjrpc::NoClientError();
    }
    return client->SetOneValue(method, key, value);
}

utils::Status Registry::Add(std::string name, std::unique_ptr<EFMod> module) {
    // An empty name or a null module fails before the duplicate checks.
    if (name.empty() || !module) {
        return utils::Fail("a module needs a name and an instance");
    }
    for (const Entry& e : entries_) {
        if (e.name == name) {
            return utils::Fail("module \"" + name + "\" is registered twice");
        }
        // Prefix clash in either direction: "wol" and "wolx" would both claim "wolx.get".
        if (startsWith(e.name, name) || startsWith(name, e.name)) {
            return utils::Fail("module names \"" + e.name + "\" and \"" + name +
                               "\" overlap: one begins the other");
        }
    }
    entries_.push_back(Entry{std::move(name), std::move(module)});
    return {};
}

EFMod* Registry::Find(std::string_view method) const {
    for (const Entry& e : entries_) {
        // No two names overlap, so the first match is the only one; "test.calc.div" selects
        // calcFeature.
        if (startsWith(method, e.name)) {
            return e.module.get();
        }
    }
    return nullptr;
}

ModuleAnswer Registry::Handle(const vtssjrpc::RPCRequest& req) const {
    EFMod* module = Find(req.Method);
    if (module == nullptr) {
        return Failure("No hadler for this method");
    }
    // The context refers to req and must not outlive this call.
    EFContext ctx(req);
    return module->RPCHandler(ctx);
}

void Registry::InitAll(SystemBasics& basics) const {
    for (const Entry& e : entries_) {
        e.module->Init(basics);
    }
}

const Registry& Modules() {
    // Never destroyed: request and saver tasks may still use modules while
    // the process exits.
    static const Registry* registry = [] {
        auto* r = new Registry();
        registerModules(*r);
        return r;
    }();
    return *registry;
}

SystemBasics& Basics() {
    // Built once, thread-safely, on the first call and never freed; netif starts at "vtss.vlan.1".
    static SystemBasics* basics = [] {
        auto* b = new SystemBasics();
        b->netif = "vtss.vlan.1";
        return b;
    }();
    return *basics;
}

std::vector<std::string> FrontPorts() {
    std::vector<std::string> ports;
    // Sixteen 2.5G ports, then four 10G ports: twenty names in all.
    for (int n = 1; n <= 16; ++n) {
        ports.push_back("2.5G 1/" + std::to_string(n));
    }
    for (int n = 1; n <= 4; ++n) {
        ports.push_back("10G 1/" + std::to_string(n));
    }
    return ports;
}

void Init(vtssjrpc::ClientPtr client) {
    SystemBasics& basics = Basics();
    // Client and ports are set before InitAll, since modules such as calcFeature copy the client
    // in Init.
    basics.interfaces = FrontPorts();
    basics.client = std::move(client);
    Modules().InitAll(basics);
}

bool HasMethod(std::string_view method) {
    return Modules().Find(method) != nullptr;
}

ModuleAnswer Handle(const vtssjrpc::RPCRequest& req) {
    return Modules().Handle(req);
}

HandoffQueue<NeighborList>& NeighborQueue() {
    // Created once on first use and never freed.
    static auto* queue = new HandoffQueue<NeighborList>();
    return *queue;
}

namespace {

// Reads the named text members of a firmware result object; false when the
// result is not an object or a member is present but not a text.
bool readTextMembers(const utils::Result<std::string>& result,
                     std::initializer_list<std::pair<const char*, std::string*>> members) {
    // A failed RawCall gives false, as does a result that is not a JSON object.
    if (!result) {
        return false;
    }
    auto j = nlohmann::json::parse(*result, nullptr, false);
    if (!j.is_object()) {
        return false;
    }
    for (auto [key, dest] : members) {
        auto it = j.find(key);
        // Absent or null members leave their destination untouched and do not fail.
        if (it == j.end() || it->is_null()) {
            continue;
        }
        if (!it->is_string()) {
            return false;
        }
        *dest = it->get<std::string>();
    }
    return true;
}

}  // namespace

std::string CallSysConf(const vtssjrpc::ClientPtr& client) {
    // No client gives the same "0" as a failed call.
    if (!client) {
        return "0";
    }
    std::string zone;
    std::string location;
    if (!readTextMembers(client->RawCall("systemUtility.config.tzoff.get", "[]"),
                         {{"SystemTimeZone", &zone}, {"SystemLocation", &location}})) {
        return "0";
    }
    return zone + "h";
}

std::string CallSysCurTime(const vtssjrpc::ClientPtr& client) {
    if (!client) {
        return "";
    }
    std::string time;
    std::string format;
    if (!readTextMembers(client->RawCall("systemUtility.config.systemTime.get", "[]"),
                         {{"SystemCurTime", &time}, {"SystemCurTimeFormat", &format}})) {
        return "";
    }
    // A non-default format only logs a warning; the time is returned regardless.
    if (format != "%a %b  %e %H:%M:%S %Y") {
        qlog::Println("efmain CallSysCurTime warning: time format is not default.");
    }
    return time;
}

void CallSysLog(const vtssjrpc::ClientPtr& client, std::string_view entryType,
                std::string_view content) {
    // Without a client the entry is dropped without any report.
    if (!client) {
        return;
    }
    // Quoting leaves the plain texts callers pass as they are and keeps any
    // other text from changing the request's structure.
    std::string params = "[{\"entryType\": " + utils::rawjson::Quote(entryType) +
                         ", \"entryContent\": " + utils::rawjson::Quote(content) + "}]";
    (void)client->RawCall("syslog.config.entry.set", params);
}

}  // namespace efmods
