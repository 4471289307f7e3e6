/*
 * Starts a program as a child process with posix_spawn, sending its standard output and error to
 * the files outputPrefix + ".out" and ".err" and giving it this process's environment merged with
 * the chosen entries. WaitExit polls waitpid without blocking every 20 ms until a deadline and
 * records the outcome once, in reaped_, signalled_ and status_. Later calls return that recorded
 * outcome. The destructor relies on WaitExit: SIGTERM, up to five seconds of waiting, then SIGKILL
 * and a blocking wait. WaitForPort and PortClosed probe a loopback TCP port by connecting and
 * closing at once.
 */
#include "child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "support.hpp"

extern char** environ;

namespace testsupport {
namespace {}  // namespace

// A std::map holds the variables, so an entry of extra replaces an inherited one of the same name,
// and the result comes out sorted by name. An environ entry without '=' keeps its name with an
// empty value, e.g. "FOO" becomes "FOO=".
std::vector<std::string> MergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const auto& [name, value] : extra) {
        vars[name] = value;
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The pointers point into strings, so strings must outlive the array and must not be changed in
// between; the trailing nullptr is the terminator exec needs.
std::vector<char*> ExecArray(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

namespace {

bool tryConnect(int port) {
    int fd = ConnectLoopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& outputPrefix)
    : outPath_(outputPrefix + ".out"), errPath_(outputPrefix + ".err") {
    // The program path is also passed as the child's argv[0].
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = MergedEnvironment(env);
    auto argp = ExecArray(argv);
    auto envp = ExecArray(envv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens both files before exec, truncating old output, with mode 0644.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn takes program as a path and does no PATH search. It returns an error number
    // instead of setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    if (reaped_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // WaitExit also returns nullopt for a child ended by a signal, so reaped_ is checked again; a
    // child that ended on SIGTERM is not killed a second time.
    if (!WaitExit(std::chrono::seconds(5)) && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!reaped_) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child runs; a failing call (-1) also keeps the
        // loop going until the deadline.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            signalled_ = WIFSIGNALED(status);
            // status_ is -1 whenever the child did not exit normally.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (signalled_) {
        return std::nullopt;
    }
    return status_;
}

std::string ChildProcess::Stdout() const {
    return ReadFile(outPath_);
}
std::string ChildProcess::Stderr() const {
    return ReadFile(errPath_);
}

// A zero or negative wait returns false without a single attempt.
bool WaitForPort(int port, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tryConnect(port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Any failed connect counts here, not only a refusal.
bool PortClosed(int port) {
    return !tryConnect(port);
}

}  // namespace testsupport
