/*
 * Tests a saver that, after Restart calls, waits for a quiet period and then sends one JSON-RPC
 * copy of the running config to the startup config. A fake endpoint built on a canned HTTP server
 * records when each copy request arrives. The tests check that restarts are merged into one copy,
 * the exact request text, that a Restart before servicethread is ignored, and concurrent callers.
 * They also check the log record written without a client and the one-shot timer underneath.
 */
#include "cfgmgr/cfgmgr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qlog/qlog.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::CannedHttpServer;

// Ten restarts a tenth of a period apart all fall inside one quiet period, yet the whole suite
// stays short.
constexpr auto kPeriod = 300ms;

// The params the copy must carry: running config to startup config, without merging.
const char* kCopyParams =
    R"([{"Copy":true,"SourceConfigType":"runningConfig","DestinationConfigType":"startupConfig","Merge":false}])";

// Records the arrival time of every copy request.
class Firmware {
  public:
    Firmware()
        : server_([this](const std::string& request) {
              // Only requests whose body names the copy method are counted; every request gets a
              // null JSON-RPC result.
              if (CannedHttpServer::Body(request).find("icfg.control.copy.set") !=
                  std::string::npos) {
                  std::lock_guard lock(mu_);
                  arrivals_.push_back(Clock::now());
              }
              return std::string(R"({"id":1,"error":null,"result":null})");
          }),
          client_(vtssjrpc::NewClient(server_.url())) {}

    const vtssjrpc::ClientPtr& client() const { return client_; }
    CannedHttpServer& server() { return server_; }

    size_t copies() {
        std::lock_guard lock(mu_);
        return arrivals_.size();
    }
    Clock::time_point arrival(size_t i) {
        std::lock_guard lock(mu_);
        return arrivals_.at(i);
    }
    // Waits (bounded) until n copies arrived.
    bool waitCopies(size_t n) {
        // The ten-second bound keeps a saver that never copies from hanging the test.
        const auto give_up = Clock::now() + 10s;
        while (copies() < n && Clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        return copies() >= n;
    }

  private:
    std::mutex mu_;
    std::vector<Clock::time_point> arrivals_;
    CannedHttpServer server_;
    vtssjrpc::ClientPtr client_;
};

class Saver : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = testsupport::ScratchRoot();
        ASSERT_TRUE(qlog::Open(root_ + "/tmp/saver.log"));
    }
    void TearDown() override { qlog::Close(); }
    std::string root_;
};

TEST_F(Saver, NothingIsCopiedWithoutAChange) {
    Firmware fw;
    cfgmgr::ConfigManager m(fw.client(), kPeriod);
    m.servicethread();
    // Three full periods pass without any Restart, so no copy may arrive.
    std::this_thread::sleep_for(3 * kPeriod);
    EXPECT_EQ(fw.copies(), 0u);
}

TEST_F(Saver, RestartsWithinThePeriodGiveOneCopyAfterTheLast) {
    Firmware fw;
    cfgmgr::ConfigManager m(fw.client(), kPeriod);
    m.servicethread();
    Clock::time_point last;
    // Ten restarts 30 ms apart span about 270 ms, and each one starts the 300 ms wait again, so
    // one copy should follow, no earlier than a period after the last.
    for (int i = 0; i < 10; ++i) {
        last = Clock::now();
        m.Restart();
        std::this_thread::sleep_for(kPeriod / 10);
    }
    ASSERT_TRUE(fw.waitCopies(1));
    EXPECT_GE(fw.arrival(0) - last, kPeriod) << "no copy before the quiet period ended";
    // Two more periods of waiting show that no second copy trails the first.
    std::this_thread::sleep_for(2 * kPeriod);
    EXPECT_EQ(fw.copies(), 1u);
    // The saver also writes a "do save" line to the log opened in SetUp.
    EXPECT_NE(testsupport::ReadFile(root_ + "/tmp/saver.log").find("do save\n"), std::string::npos);

    // A later change leads to a later copy.
    m.Restart();
    ASSERT_TRUE(fw.waitCopies(2));
    std::this_thread::sleep_for(2 * kPeriod);
    EXPECT_EQ(fw.copies(), 2u);
}

TEST_F(Saver, CopyRequestText) {
    Firmware fw;
    cfgmgr::ConfigManager m(fw.client(), 10ms);
    m.servicethread();
    // The id the client will use for its next call, so the expected body can name it.
    const uint32_t id = fw.client()->nextId();
    m.Restart();
    ASSERT_TRUE(fw.waitCopies(1));
    EXPECT_EQ(CannedHttpServer::Body(fw.server().requests().at(0)),
              "{ \"id\": " + std::to_string(id) +
                  ", \"method\": \"icfg.control.copy.set\", \"params\": " + kCopyParams + " }");
}

TEST_F(Saver, RestartsBeforeTheTaskStartsAreDropped) {
    Firmware fw;
    cfgmgr::ConfigManager m(fw.client(), 10ms);
    // A Restart before servicethread runs is not kept, so nothing is copied afterwards.
    m.Restart();
    m.servicethread();  // starts with the timer idle
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fw.copies(), 0u);
}

TEST_F(Saver, ConcurrentRestartsGiveOneCopy) {
    Firmware fw;
    cfgmgr::ConfigManager m(fw.client(), kPeriod);
    m.servicethread();
    std::vector<std::thread> tasks;
    // Four threads each call Restart 50 times about 1 ms apart, so every call falls within one
    // period and all must merge into a single copy.
    for (int t = 0; t < 4; ++t) {
        tasks.emplace_back([&m] {
            for (int i = 0; i < 50; ++i) {
                m.Restart();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto& t : tasks) {
        t.join();
    }
    ASSERT_TRUE(fw.waitCopies(1));
    std::this_thread::sleep_for(2 * kPeriod);
    EXPECT_EQ(fw.copies(), 1u);
}

TEST_F(Saver, WithoutAClientOnlyTheRecordIsWritten) {
    // With a null client the saver still logs its save; the test polls the log file for up to ten
    // seconds.
    cfgmgr::ConfigManager m(nullptr, 10ms);
    m.servicethread();
    m.Restart();
    const auto give_up = Clock::now() + 10s;
    while (testsupport::ReadFile(root_ + "/tmp/saver.log").find("do save") == std::string::npos &&
           Clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(testsupport::ReadFile(root_ + "/tmp/saver.log").find("do save"), std::string::npos);
}

TEST(OneShotTimer, FiresOncePerArming) {
    cfgmgr::OneShotTimer timer;
    // With a zero delay the timer has expired by the time WaitExpired is asked.
    timer.Restart(0ms);
    EXPECT_TRUE(timer.WaitExpired());
    std::atomic<bool> fired{false};
    // A second wait must block, because the timer does not fire again until it is rearmed.
    std::thread waiter([&] {
        if (timer.WaitExpired()) {
            fired = true;
        }
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fired.load()) << "idle after expiring";
    // Arming for an hour and then stopping cancels the arming; Shutdown then releases the waiter,
    // whose wait must return false.
    timer.Restart(1h);
    timer.Stop();
    timer.Shutdown();
    waiter.join();
    EXPECT_FALSE(fired.load()) << "a stopped timer does not fire";
}

}  // namespace
