// The local-socket transport: a stream socket of the unix family; each
// exchange is a frame each way, a 4-byte little-endian length followed by
// that many bytes of JSON text, many exchanges per connection.
#pragma once

#include <memory>
#include <string>

#include "simulator.hpp"
#include "utils/result.hpp"

namespace fwsim {

class SocketServer {
  public:
    // Creates the socket at path, readable and writable by its owner only.
    // A stale socket left at path is replaced; any other file is not.
    static utils::Result<std::unique_ptr<SocketServer>> Listen(Simulator& sim,
                                                               const std::string& path);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    void Start();

  private:
    SocketServer(Simulator& sim, std::string path, int fd);
    void acceptLoop();

    Simulator& sim_;
    std::string path_;
    int fd_;
};

// Frame helpers, shared with tests.
std::string EncodeFrame(const std::string& body);

}  // namespace fwsim
