// fwsim: stands in for the switch's management firmware so that the web
// back end can run and be tested on a machine without the switch.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "http_server.hpp"
#include "simulator.hpp"
#include "socket_server.hpp"

namespace {

// Host is kept as text with any IPv6 brackets removed, and the port is numeric; port 0 is passed
// on to HttpServer::Listen unchanged.
struct Endpoint {
    std::string host;
    uint16_t port = 0;
};

// "HOST:PORT", "[v6]:PORT"; "localhost" means 127.0.0.1.
std::optional<Endpoint> parseListen(const std::string& text) {
    // The last colon splits host from port, so IPv6 hosts keep their inner colons: "[::1]:8080"
    // gives host "::1" and port 8080.
    size_t colon = text.rfind(':');
    // A trailing colon leaves an empty port text, which is refused here before std::stoul could
    // throw on it.
    if (colon == std::string::npos || colon + 1 == text.size()) {
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    const std::string portText = text.substr(colon + 1);
    // Digits only and at most five characters keep std::stoul from throwing or overflowing;
    // "65536" passes the length test but fails the range test, while "00080" gives port 80.
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5 ||
        std::stoul(portText) > 65535) {
        return std::nullopt;
    }
    return Endpoint{host, static_cast<uint16_t>(std::stoul(portText))};
}

bool isLoopback(const std::string& host) {
    return host.rfind("127.", 0) == 0 || host == "::1";
}

// There are three results: nullopt with error empty when the file cannot be opened, a discarded
// value with error set when the text is not JSON, and the parsed value otherwise, so the caller
// must test error first.
std::optional<fwsim::Json> readStateFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;  // a first run: the file is written at exit
    }
    std::stringstream text;
    text << in.rdbuf();
    // Parsing with exceptions off turns bad text into a discarded value instead of a thrown
    // exception.
    fwsim::Json j = fwsim::Json::parse(text.str(), nullptr, false);
    if (j.is_discarded()) {
        error = path + " is not JSON";
    }
    return j;
}

// Writes to PATH.tmp and then renames it over PATH, so a reader never sees a half-written state
// file; the inner scope closes the stream before the rename.
void writeStateFile(const std::string& path, const fwsim::Json& state) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        // The replace handler substitutes invalid UTF-8 in strings instead of making dump throw.
        out << state.dump(2, ' ', false, fwsim::Json::error_handler_t::replace) << "\n";
        // On a failed write the function returns before the rename, so the existing state file is
        // left as it was.
        if (!out) {
            std::fprintf(stderr, "fwsim: cannot write %s\n", tmp.c_str());
            return;
        }
    }
    std::error_code ec;
    std::filesystem::permissions(
        tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::fprintf(stderr, "fwsim: cannot replace %s: %s\n", path.c_str(), ec.message().c_str());
    }
}

struct Settings {
    std::string listen = "127.0.0.1:9080";
    std::string socketPath;
    std::string adminUser = "admin";
    std::string adminPassword = "admin";
    std::string portNaming = "front";
    std::string apiPassword;
    std::string statePath;
};

// Restricting --port-naming to front and gi is what lets main dereference ParsePortNaming's result
// without a test.
void addOptions(CLI::App& app, Settings& s) {
    app.add_option("--listen", s.listen, "HOST:PORT for HTTP (port 0: any free port)")
        ->capture_default_str();
    app.add_option("--socket", s.socketPath, "also serve the local socket transport at PATH");
    app.add_option("--admin-user", s.adminUser, "name of the demo administrator")
        ->capture_default_str();
    app.add_option("--admin-password", s.adminPassword,
                   "password of the demo administrator (the default is accepted on loopback only)");
    app.add_option("--port-naming", s.portNaming, "front or gi")
        ->capture_default_str()
        ->check(CLI::IsMember({"front", "gi"}));
    app.add_option("--api-password", s.apiPassword,
                   "password of the internal api user (prefer MIVRA_API_PASSWORD: a command "
                   "line is visible to every local user)");
    app.add_option("--state", s.statePath, "load the state from this JSON file, save it at exit");
}

// The internal API password: the environment first, then the option.
std::optional<std::string> apiPassword(const Settings& s) {
    // The environment variable wins even when the option is also given; a set but empty variable
    // counts as absent.
    const char* env = std::getenv("MIVRA_API_PASSWORD");
    if (env != nullptr && *env != '\0') {
        return std::string(env);
    }
    if (!s.apiPassword.empty()) {
        return s.apiPassword;
    }
    std::fprintf(stderr,
                 "fwsim: no MIVRA_API_PASSWORD or --api-password given, the api user is "
                 "disabled\n");
    return std::nullopt;
}

// Blocks SIGINT and SIGTERM in the calling thread. Threads created later inherit the mask, so
// these signals stay pending until main's sigwait takes them, rather than interrupting a server
// thread. It must run before any server starts.
sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// The returned 1 becomes main's exit status.
int fail(const std::string& message) {
    std::fprintf(stderr, "fwsim: %s\n", message.c_str());
    return 1;
}

}  // namespace

// The order is: parse and validate options, block the signals, build the simulator, load saved
// state, listen on the socket and HTTP, start both, print the URL, wait for a stop signal, save
// state, and exit.
int main(int argc, char** argv) {
    CLI::App app{
        "fwsim: simulated switch firmware (JSON-RPC, configuration and firmware "
        "transfer endpoints)"};
    Settings s;
    addOptions(app, s);
    CLI11_PARSE(app, argc, argv);

    auto endpoint = parseListen(s.listen);
    if (!endpoint) {
        return fail("--listen wants HOST:PORT, not " + s.listen);
    }
    // app.count tells an explicitly given option from the default, so the default password is only
    // ever used with a loopback listener.
    if (!isLoopback(endpoint->host) && app.count("--admin-password") == 0) {
        return fail("listening beyond loopback needs an explicit --admin-password");
    }
    if (!fwsim::ValidUserName(s.adminUser) || s.adminPassword.empty()) {
        return fail("--admin-user must be a valid user name and the password not empty");
    }
    sigset_t stopSignals = blockStopSignals();  // inherited by every thread started below

    fwsim::SimulatorOptions options;
    options.naming = *fwsim::ParsePortNaming(s.portNaming);
    options.adminUser = s.adminUser;
    options.adminPassword = s.adminPassword;
    options.apiPassword = apiPassword(s);
    options.socketPath = s.socketPath;
    fwsim::Simulator sim(options);
    // A state file that does not exist yet is not an error; the simulator then starts from its
    // initial state.
    if (!s.statePath.empty()) {
        std::string error;
        auto saved = readStateFile(s.statePath, error);
        if (!error.empty()) {
            return fail(error);
        }
        if (saved) {
            if (auto st = sim.LoadState(*saved); !st) {
                return fail(st.error().message);
            }
        }
    }

    std::unique_ptr<fwsim::SocketServer> socketServer;
    if (!s.socketPath.empty()) {
        // Both transports listen before either starts, so a listen failure exits before any thread
        // is serving requests.
        auto listening = fwsim::SocketServer::Listen(sim, s.socketPath);
        if (!listening) {
            return fail(listening.error().message);
        }
        socketServer = std::move(*listening);
    }
    auto http = fwsim::HttpServer::Listen(sim, endpoint->host, endpoint->port);
    if (!http) {
        return fail(http.error().message);
    }
    if (socketServer) {
        socketServer->Start();
    }
    (*http)->Start();
    // A colon in the host means IPv6, and the brackets are put back for the printed URL; the port
    // is taken from the server, not from the option.
    const bool v6 = endpoint->host.find(':') != std::string::npos;
    std::printf("fwsim listening on http://%s%s%s:%u/json_rpc\n", v6 ? "[" : "",
                endpoint->host.c_str(), v6 ? "]" : "", unsigned((*http)->port()));
    // The flush makes the line visible at once even when stdout is a pipe, which the C library
    // buffers fully.
    std::fflush(stdout);

    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives; state is saved only on this path.
    sigwait(&stopSignals, &sig);
    if (!s.statePath.empty()) {
        writeStateFile(s.statePath, sim.SaveState());
    }
    if (socketServer) {
        socketServer.reset();  // removes the socket file
    }
    // Connection threads may still be blocked in reads; end without
    // running destructors under them.
    std::_Exit(0);
}
