/*
 * Closes and reopens network ports for RPC callers by running iptables. RPCHandler picks add or
 * delete from the method name, reads the params JSON into PortOp entries and checks every entry
 * before any command runs. Apply then runs one REJECT rule command per entry on INPUT, in list
 * order, and stops at the first failure. Adding a rule closes the port, and deleting it opens the
 * port again. The module keeps no configuration of its own and stores the client from Init.
 */
#include "efmods/cpuportaccesscontrol.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "qlog/qlog.hpp"

// Handed to posix_spawnp so the tool runs with this process's environment.
extern char** environ;

namespace efmods {
namespace {

constexpr const char* kFilterTool = "iptables";

// Parsing runs without exceptions, so bad text shows up as a discarded value. JSON null is an
// empty list, which applies nothing and still answers "[]". A missing or null field leaves that
// PortOp field at its default for checkPortOps to judge. An unsigned value above INT64_MAX is
// refused before get<int64_t>, which could not hold it.
utils::Result<std::vector<PortOp>> readPortOps(const std::string& params) {
    auto j = nlohmann::json::parse(params, nullptr, false);
    if (j.is_discarded()) {
        return utils::Fail(params.empty() ? "unexpected end of JSON input"
                                          : "invalid JSON in params");
    }
    std::vector<PortOp> list;
    if (j.is_null()) {
        return list;
    }
    if (!j.is_array()) {
        return utils::Fail("params must be a list of {\"PortNo\", \"Protocol\"}");
    }
    for (const auto& item : j) {
        if (!item.is_object()) {
            return utils::Fail("params must be a list of {\"PortNo\", \"Protocol\"}");
        }
        PortOp op;
        auto port = item.find("PortNo");
        if (port != item.end() && !port->is_null()) {
            if (!port->is_number_integer()) {
                return utils::Fail("PortNo must be an integer");
            }
            if (port->is_number_unsigned() &&
                port->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
                return utils::Fail("port " + port->dump() + " is out of 1-65535");
            }
            op.PortNo = port->get<int64_t>();
        }
        auto protocol = item.find("Protocol");
        if (protocol != item.end() && !protocol->is_null()) {
            if (!protocol->is_string()) {
                return utils::Fail("Protocol must be a text");
            }
            op.Protocol = protocol->get<std::string>();
        }
        list.push_back(std::move(op));
    }
    return list;
}

// Protocols must be exactly lowercase "tcp" or "udp". A bad entry anywhere in the list stops the
// request before any rule changes.
utils::Status checkPortOps(const std::vector<PortOp>& list) {
    for (const PortOp& op : list) {
        if (op.Protocol != "tcp" && op.Protocol != "udp") {
            return utils::Fail("unsupported protocol \"" + op.Protocol + "\": tcp or udp");
        }
        if (op.PortNo < 1 || op.PortNo > 65535) {
            return utils::Fail("port " + std::to_string(op.PortNo) + " is out of 1-65535");
        }
    }
    return {};
}

// Runs the filter tool found on PATH with args, without a shell, its
// output discarded; the failure's text when it cannot start or fails.
utils::Status runFilterTool(std::vector<std::string> args) {
    // args is taken by value, so the caller's vector stays unchanged and these data() pointers
    // stay valid until the spawn.
    args.insert(args.begin(), kFilterTool);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // stderr becomes a copy of the /dev/null stdout, so the tool's messages are dropped too.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, kFilterTool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        return utils::Fail(std::string("cannot run ") + kFilterTool + ": " + std::strerror(err));
    }
    int status = 0;
    // waitpid is retried when interrupted by a signal, so an EINTR is not reported as a failure of
    // the tool.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return utils::Fail(std::string("wait for ") + kFilterTool + ": " +
                               std::strerror(errno));
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
    }
    if (WIFSIGNALED(status)) {
        return utils::Fail("killed by signal " + std::to_string(WTERMSIG(status)));
    }
    return utils::Fail("exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace

// Saving writes a JSON empty string; loading reads nothing.
void CPUPortAccessControl::ConfigSerializer(ConfigOp op, std::string& text) {
    if (op == ConfigOp::Save) {
        text = "\"\"";
    }
}

void CPUPortAccessControl::Init(SystemBasics& basics) {
    rpcc_ = basics.client;
}

// {PortNo 8080, Protocol "tcp"} with add runs "iptables -A INPUT -p tcp --destination-port 8080 -j
// REJECT". args[0] and args[5] in the message are the -A/-D flag and the port.
utils::Status CPUPortAccessControl::Apply(const std::vector<PortOp>& list, bool add) {
    for (const PortOp& op : list) {
        std::vector<std::string> args = {
            add ? "-A" : "-D",         "INPUT", "-p",    op.Protocol, "--destination-port",
            std::to_string(op.PortNo), "-j",    "REJECT"};
        if (auto st = runFilterTool(args); !st) {
            qlog::Printf("Close Port Failed%s\n", st.error().message.c_str());
            return utils::Fail(std::string(kFilterTool) + " " + args[0] + " INPUT -p " +
                               op.Protocol + " --destination-port " + args[5] +
                               " -j REJECT failed: " + st.error().message);
        }
    }
    return {};
}

// A method ending in "control.add" adds rules and one ending in "control.del" deletes them;
// success answers an empty JSON list.
ModuleAnswer CPUPortAccessControl::RPCHandler(EFContext& ctx) {
    const bool add = ctx.MethodEndsWith("control.add");
    if (!add && !ctx.MethodEndsWith("control.del")) {
        return Failure("Unknown method");
    }
    auto list = readPortOps(ctx.Params());
    if (!list) {
        return Failure(list.error());
    }
    if (auto st = checkPortOps(*list); !st) {
        return Failure(st.error());
    }
    // A failing command no longer ends the service: the caller learns which
    // rule failed, and the rules before it stay in place.
    if (auto st = Apply(*list, add); !st) {
        return Failure(st.error());
    }
    return Answer("[]");
}

}  // namespace efmods
