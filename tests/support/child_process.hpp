// A program of the project run as a child process by a test: started with
// chosen arguments and environment, its output kept in files, stopped by
// its process id when the test is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ChildProcess {
  public:
    // env entries replace or add to this process's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& outputPrefix);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once the child has ended within the wait; nullopt
    // while it runs (or when it ended by a signal, see signalled()).
    std::optional<int> WaitExit(std::chrono::milliseconds wait);
    bool signalled() const { return signalled_; }
    std::string Stdout() const;
    std::string Stderr() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool signalled_ = false;
    int status_ = 0;
    std::string outPath_;
    std::string errPath_;
};

// This process's environment with `extra` replacing or adding entries, as
// "NAME=value" texts, and the null-terminated pointer array exec wants.
std::vector<std::string> MergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra);
std::vector<char*> ExecArray(std::vector<std::string>& strings);

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds wait);
// True when a TCP connection to 127.0.0.1:port is refused.
bool PortClosed(int port);

}  // namespace testsupport
