// The HTTP transport: one thread per connection, keep-alive, requests read
// whole (within the simulator's body limits) and handed to the simulator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "simulator.hpp"
#include "utils/result.hpp"

namespace fwsim {

class HttpServer {
  public:
    // Binds and listens on host (an IP address) and port (0: any free one).
    static utils::Result<std::unique_ptr<HttpServer>> Listen(Simulator& sim,
                                                             const std::string& host,
                                                             uint16_t port);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const;
    // Starts accepting on a thread of its own; connections run until their
    // peer closes them or the process ends.
    void Start();

  private:
    struct Impl;
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fwsim
