// Runs the firmware simulator (the binary named by FWSIM_BIN) as a child
// process for tests of the whole service: starts it with chosen options and
// environment, waits for its "listening" line, talks to it over HTTP and
// its local socket, and stops it by its process id when destroyed.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct FwsimOptions {
    // Extra command-line arguments, e.g. {"--socket", path, "--port-naming", "gi"}.
    std::vector<std::string> args;
    // Environment variables set (or replaced) for the child.
    std::vector<std::pair<std::string, std::string>> env;
    // The administrator used for control calls; passed to fwsim as well.
    std::string adminUser = "admin";
    std::string adminPassword = "admin";
};

struct HttpAnswer {
    int status = 0;
    std::string headers;  // the raw header block
    std::string body;
};

class FwsimProcess {
  public:
    explicit FwsimProcess(FwsimOptions options = {});
    ~FwsimProcess();
    FwsimProcess(const FwsimProcess&) = delete;
    FwsimProcess& operator=(const FwsimProcess&) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // http://127.0.0.1:<port><path>
    std::string url(const std::string& path = "/json_rpc") const;
    // The same with user info, for clients that take credentials from the URL.
    std::string urlWithUser(const std::string& user, const std::string& password,
                            const std::string& path = "/json_rpc") const;

    // One HTTP exchange on a connection of its own. authorization is the
    // whole header value ("" sends none).
    HttpAnswer Http(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& authorization,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

    // A JSON-RPC call with the administrator's credentials; the whole answer.
    nlohmann::json Call(const std::string& method,
                        const nlohmann::json& params = nlohmann::json::array()) const;
    // A control call ("fwsim.…"); its result. Throws when fwsim answers an error.
    nlohmann::json Control(const std::string& method,
                           const nlohmann::json& params = nlohmann::json::array()) const;

    // "Basic base64(user:password)".
    static std::string BasicAuth(const std::string& user, const std::string& password);

  private:
    FwsimOptions options_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int port_ = 0;
};

// One request frame and its answer frame over a local socket (a connection
// of its own); throws when the socket cannot be used.
std::string FrameExchange(const std::string& socketPath, const std::string& body);

}  // namespace testsupport
