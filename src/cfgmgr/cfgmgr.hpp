// Copies the firmware's running configuration to its startup configuration
// once things have been quiet for a while after the last change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "vtssjrpc/vtssjrpc.hpp"

namespace cfgmgr {

// How long after the last change the copy is made.
inline constexpr std::chrono::milliseconds kQuietPeriod{5000};

// Parameters of the copy request, in the member order the firmware gets.
struct ICfgSetParams {
    bool Copy = true;
    std::string SourceConfigType = "runningConfig";
    std::string DestinationConfigType = "startupConfig";
    bool Merge = false;
};

// {"Copy":…,"SourceConfigType":…,"DestinationConfigType":…,"Merge":…}
std::string EncodeICfgSetParams(const ICfgSetParams& p);

// A countdown that fires once per arming. Restarting while it runs begins
// the countdown anew. Safe for use from any thread.
class OneShotTimer {
  public:
    using Clock = std::chrono::steady_clock;

    void Restart(std::chrono::milliseconds duration);
    void Stop();
    // Blocks until the countdown expires (true; the timer is then idle) or
    // Shutdown is called (false).
    bool WaitExpired();
    void Shutdown();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool shutdown_ = false;
    Clock::time_point deadline_{};
};

class ConfigManager {
  public:
    explicit ConfigManager(vtssjrpc::ClientPtr rpcc,
                           std::chrono::milliseconds duration = kQuietPeriod);
    // Stops the saver task; the process instance is never destroyed.
    ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // Starts the saver task with the timer idle. Called once.
    void servicethread();
    // Starts the quiet period (again).
    void Restart();

  private:
    void saverTask();

    OneShotTimer timer;
    vtssjrpc::ClientPtr rpcc;
    std::chrono::milliseconds duration;
    std::thread saver_;
};

}  // namespace cfgmgr
