// The plain HTTP and the HTTPS listener tasks. Each reads the HTTPS flags
// once at start; a listener that fails ends the process with status 1.
#pragma once

#include <condition_variable>
#include <mutex>

#include "web/web.hpp"

namespace mivra {

class WaitGroup {
  public:
    explicit WaitGroup(int count) : count_(count) {}
    void Done();
    void Wait();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_;
};

// Serve for the life of the process, or count the wait group down and end
// when the HTTPS flags say this listener is not wanted.
void httpListener(web::App& app, WaitGroup& wg);
void httpsListener(web::App& app, WaitGroup& wg);

}  // namespace mivra
