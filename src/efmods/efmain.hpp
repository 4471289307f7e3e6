// Extension modules: families of JSON-RPC methods that this program answers
// itself instead of forwarding them to the firmware. A module owns every
// method whose name begins with the module's registered name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "efmods/utils.hpp"
#include "utils/result.hpp"
#include "vtssjrpc/vtssjrpc.hpp"

namespace efmods {

// A module's answer: the result text (JSON) and, when the call failed, the
// error. A failed call may still carry a result text: a negative decimal
// number there becomes the envelope's error code.
struct ModuleAnswer {
    std::string result;
    std::optional<utils::Error> error;
};

inline ModuleAnswer Answer(std::string result) {
    return ModuleAnswer{std::move(result), std::nullopt};
}
inline ModuleAnswer Failure(std::string message) {
    return ModuleAnswer{std::string(), utils::Fail(std::move(message))};
}
inline ModuleAnswer Failure(utils::Error error) {
    return ModuleAnswer{std::string(), std::move(error)};
}

// The request of one dispatched call. The method name is the one the client
// sent, module name included; modules tell their operations apart by its
// ending.
class EFContext {
  public:
    explicit EFContext(const vtssjrpc::RPCRequest& req) : req_(req) {}

    const vtssjrpc::RPCRequest& Request() const { return req_; }
    const std::string& Method() const { return req_.Method; }
    uint32_t Id() const { return req_.Id; }
    // Raw JSON; empty when the request carried none.
    const std::string& Params() const { return req_.Params; }
    bool MethodEndsWith(std::string_view ending) const { return EndsWith(req_.Method, ending); }

  private:
    const vtssjrpc::RPCRequest& req_;
};

// Services shared by all modules. Filled before serving starts, read-only
// afterwards.
struct SystemBasics {
    // The shared firmware client; null when none could be made, in which
    // case the helpers below fail like a firmware that cannot be reached.
    vtssjrpc::ClientPtr client;
    // The twenty front ports: "2.5G 1/1" … "2.5G 1/16", "10G 1/1" … "10G 1/4".
    std::vector<std::string> interfaces;
    // Network interface for broadcasts and discoveries (-i).
    std::string netif;

    template <class T>
    utils::Status BindWithKey(std::string_view method, std::string_view key, T& dest) const {
        if (!client) {
            return vtssjrpc::NoClientError();
        }
        return client->BindWithKey(method, key, dest);
    }
    template <class T>
    utils::Status GetOneValue(std::string_view method, std::string_view key, T& dest) const {
        if (!client) {
            return vtssjrpc::NoClientError();
        }
        return client->GetOneValue(method, key, dest);
    }
    utils::Status SetOneValue(std::string_view method, std::string_view key,
                              const nlohmann::json& value) const;
};

// What the settings store asks a module to do with its settings text.
enum class ConfigOp {
    Load,  // read the settings from text ("" when the file has none)
    Save,  // write the settings into text, as JSON; leave it alone on failure
};

// One extension module. Each module guards its own state: RPCHandler runs
// concurrently on request tasks, ConfigSerializer on the settings saver.
class EFMod {
  public:
    virtual ~EFMod() = default;
    virtual void ConfigSerializer(ConfigOp op, std::string& text) = 0;
    // Called once at start, before any other call but ConfigSerializer's
    // load, which follows it.
    virtual void Init(SystemBasics& basics) = 0;
    virtual ModuleAnswer RPCHandler(EFContext& ctx) = 0;
};

// Modules by name. A name may be neither a prefix of another name nor have
// one as its prefix, so that at most one module owns any method.
class Registry {
  public:
    struct Entry {
        std::string name;
        std::unique_ptr<EFMod> module;
    };

    utils::Status Add(std::string name, std::unique_ptr<EFMod> module);

    // The module whose name begins method, or null.
    EFMod* Find(std::string_view method) const;
    ModuleAnswer Handle(const vtssjrpc::RPCRequest& req) const;
    void InitAll(SystemBasics& basics) const;

    // In registration order.
    const std::vector<Entry>& Entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

// The process registry with the nine modules. Built on first use; a clash
// in the list is a programming error that stops the process at once.
const Registry& Modules();

// The process-wide shared services.
SystemBasics& Basics();

// The front-port names, in the order of SystemBasics::interfaces.
std::vector<std::string> FrontPorts();

// Fills Basics() with client and the front ports and initialises every
// module. Called once by the start sequence, before ConfigLoad.
void Init(vtssjrpc::ClientPtr client);

bool HasMethod(std::string_view method);
ModuleAnswer Handle(const vtssjrpc::RPCRequest& req);

// Neighbour records of the topology manager; defined there.
struct Neighbor;
using NeighborList = std::vector<std::shared_ptr<Neighbor>>;

// Carries neighbour batches from the discovery providers to the topology
// scan; each send waits until the scan takes the list.
HandoffQueue<NeighborList>& NeighborQueue();

// Firmware helpers for modules. None of them reports a failure: each falls
// back as described.

// The switch's time-zone offset in hours with "h" appended ("+8h"); "0" when
// the firmware cannot tell.
std::string CallSysConf(const vtssjrpc::ClientPtr& client);

// The switch's current local time as the firmware renders it; "" on failure.
std::string CallSysCurTime(const vtssjrpc::ClientPtr& client);

// Adds one entry to the firmware's system log; the outcome is ignored.
void CallSysLog(const vtssjrpc::ClientPtr& client, std::string_view entryType,
                std::string_view content);

}  // namespace efmods
