/*
 * Saves configuration after a quiet period. Each Restart pushes a one-shot timer's deadline
 * forward, and a background thread waits for the timer to expire and then asks the firmware over
 * JSON-RPC to copy the running configuration to the startup configuration. The timer keeps armed_,
 * deadline_ and shutdown_ under one mutex. Every setter notifies the condition variable after
 * releasing the lock, so a waiter re-examines all three. Shutdown makes WaitExpired return false,
 * which ends the saver loop so the destructor can join the thread.
 */
#include "cfgmgr/cfgmgr.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "qlog/qlog.hpp"

namespace cfgmgr {

std::string EncodeICfgSetParams(const ICfgSetParams& p) {
    // ordered_json keeps insertion order, so the keys come out as Copy, SourceConfigType,
    // DestinationConfigType, Merge.
    nlohmann::ordered_json j;
    j["Copy"] = p.Copy;
    j["SourceConfigType"] = p.SourceConfigType;
    j["DestinationConfigType"] = p.DestinationConfigType;
    j["Merge"] = p.Merge;
    return j.dump();
}

void OneShotTimer::Restart(std::chrono::milliseconds duration) {
    {
        std::lock_guard lock(mu_);
        armed_ = true;
        deadline_ = Clock::now() + duration;
    }
    cv_.notify_all();
}

void OneShotTimer::Stop() {
    {
        std::lock_guard lock(mu_);
        armed_ = false;
    }
    cv_.notify_all();
}

void OneShotTimer::Shutdown() {
    {
        std::lock_guard lock(mu_);
        shutdown_ = true;
    }
    cv_.notify_all();
}

bool OneShotTimer::WaitExpired() {
    std::unique_lock lock(mu_);
    for (;;) {
        // Shutdown is checked first, so it wins even over an armed timer whose deadline has
        // already passed.
        if (shutdown_) {
            return false;
        }
        if (!armed_) {
            cv_.wait(lock);
        } else if (Clock::now() >= deadline_) {
            // Disarming on expiry makes the timer fire once per arming; the next loop in the
            // caller blocks until a new Restart.
            armed_ = false;
            return true;
        } else {
            // A restart moves the deadline and wakes us to wait again.
            cv_.wait_until(lock, deadline_);
        }
    }
}

ConfigManager::ConfigManager(vtssjrpc::ClientPtr rpcc, std::chrono::milliseconds duration)
    : rpcc(std::move(rpcc)), duration(duration) {}

ConfigManager::~ConfigManager() {
    timer.Shutdown();
    if (saver_.joinable()) {
        saver_.join();
    }
}

void ConfigManager::servicethread() {
    // A second call returns at once, so at most one saver thread is started.
    if (saver_.joinable()) {
        return;
    }
    // Restart followed by Stop leaves the timer disarmed, so nothing is saved until
    // ConfigManager::Restart is called.
    timer.Restart(duration);
    timer.Stop();
    try {
        saver_ = std::thread(&ConfigManager::saverTask, this);
    } catch (const std::system_error& e) {
        qlog::Println("Error: config saver start fail, err=", e.what());
    }
}

void ConfigManager::Restart() {
    timer.Restart(duration);
}

void ConfigManager::saverTask() {
    // The parameters are built once, through the encoder, so every request carries the same key
    // order.
    const nlohmann::ordered_json params =
        nlohmann::ordered_json::parse(EncodeICfgSetParams(ICfgSetParams{}));
    while (timer.WaitExpired()) {
        qlog::Println("do save");
        if (rpcc) {
            // Failures are not retried: the next change schedules the next
            // copy.
            (void)rpcc->CallSet("icfg.control.copy.set", params);
        }
    }
}

}  // namespace cfgmgr
