/*
 * Exercises the settings file that registered modules share. mapFileLoad reads a JSON object into
 * a map from member name to the member's raw JSON text. mapFileSave writes such a map back as
 * sorted, compact JSON. ConfigStore sits on top of these: it hands each module its member on load
 * and collects each module's text on save. Saves run on a background worker that RequestSave feeds
 * and that WaitSaved, or the store's destruction, drains. The file also covers reading the HTTPS
 * flags from the same file and the unbuffered handoff queue between threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "efmods/efmods.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using efmods::ConfigMap;
using efmods::ConfigOp;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A module whose settings are a text the test controls; it records every
// text it is asked to load and counts its saves.
class TextModule : public efmods::EFMod {
  public:
    // saves is the text every save writes back; an empty one leaves the text it is given
    // unchanged.
    explicit TextModule(std::string saves) : saves_(std::move(saves)) {}
    // The store's worker thread calls this while the test thread reads loaded() and saveCount(),
    // hence the mutex on every access.
    void ConfigSerializer(ConfigOp op, std::string& text) override {
        std::lock_guard lock(mu_);
        if (op == ConfigOp::Load) {
            loaded_.push_back(text);
            return;
        }
        ++saveCount_;
        if (!saves_.empty()) {  // empty: leave the text as it was
            text = saves_;
        }
    }
    void Init(efmods::SystemBasics&) override {}
    efmods::ModuleAnswer RPCHandler(efmods::EFContext&) override { return efmods::Answer("{}"); }

    // Returns a copy taken under the lock, so the caller never reads while the worker appends.
    std::vector<std::string> loaded() {
        std::lock_guard lock(mu_);
        return loaded_;
    }
    int saveCount() {
        std::lock_guard lock(mu_);
        return saveCount_;
    }

  private:
    std::mutex mu_;
    std::string saves_;
    std::vector<std::string> loaded_;
    int saveCount_ = 0;
};

class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = testsupport::ScratchRoot();
        // The settings live in a switch/ subdirectory of the scratch root, which directory()
        // lists.
        path_ = root_ + "/switch/efcfg.json";
    }

    // The registry takes ownership of the module, so the returned pointer is only for watching the
    // module while r exists.
    TextModule* add(efmods::Registry& r, const char* name, std::string saves) {
        auto m = std::make_unique<TextModule>(std::move(saves));
        TextModule* p = m.get();
        EXPECT_TRUE(r.Add(name, std::move(m)));
        return p;
    }

    std::vector<std::string> directory() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_ + "/switch")) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    std::string root_;
    std::string path_;
};

// A missing, empty, malformed or non-object file all give an empty map. Keys are decoded, so the
// escaped quote becomes a plain one, while values keep their exact text, inner spacing and number
// spelling included. Only the surrounding whitespace is dropped.
TEST_F(SettingsFile, LoadKeepsEachMemberAsWritten) {
    EXPECT_TRUE(efmods::mapFileLoad(path_).empty()) << "missing file";
    const struct {
        const char* content;
        ConfigMap expected;
    } cases[] = {
        {"", {}},
        {"not json", {}},
        {"{\"wol\": {}", {}},
        {"[1, 2]", {}},
        {"\"text\"", {}},
        {"null", {}},
        {"{}", {}},
        {R"({ "wol" : { "aa:bb" : "x" } , "cpuport":""})",
         {{"wol", R"({ "aa:bb" : "x" })"}, {"cpuport", R"("")"}}},
        {R"({"a":1,"a":[2]})", {{"a", "[2]"}}},  // the last duplicate counts
        {R"({"x\"y":  -1.50e3 })", {{"x\"y", "-1.50e3"}}},
    };
    for (const auto& c : cases) {
        WriteFile(path_, c.content);
        EXPECT_EQ(efmods::mapFileLoad(path_), c.expected) << c.content;
    }
}

TEST_F(SettingsFile, SaveWritesSortedCompactHtmlSafeJson) {
    ConfigMap map = {
        {"zolv.finder", "\"\""},
        {"wol", "{ \"AA:BB\" : \"Tue Mar  5 <&> 2024\" ,\n \"k\": [ 1, 2 ] }"},
        {"hwaddr", "[ {\"Name\": \"a\\u0041 \\\"b\\\"\\n\"} ]"},
        {"a<b", "\"line\xE2\x80\xA8sep\xE2\x80\xA9para\""},
        {"Z", "true"},
    };
    efmods::mapFileSave(path_, map);
    EXPECT_EQ(ReadFile(path_), R"({"Z":true,"a\u003cb":"line\u2028sep\u2029para",)"
                               R"("hwaddr":[{"Name":"a\u0041 \"b\"\n"}],)"
                               R"("wol":{"AA:BB":"Tue Mar  5 \u003c\u0026\u003e 2024","k":[1,2]},)"
                               R"("zolv.finder":""})");
    // Reading the output back gives one member per map entry, so the escaped text is still valid
    // JSON.
    EXPECT_EQ(efmods::mapFileLoad(path_).size(), map.size()) << "reads back";
}

TEST_F(SettingsFile, InvalidModuleTextLeavesTheFileAlone) {
    // One member whose text is not exactly one JSON value stops the whole save, even next to a
    // valid member. "{} {}" counts as invalid because it holds two values.
    for (const char* bad : {"", "{", "not json", "{} {}"}) {
        WriteFile(path_, "previous");
        efmods::mapFileSave(path_, {{"a", "{}"}, {"b", bad}});
        EXPECT_EQ(ReadFile(path_), "previous") << "text: \"" << bad << "\"";
    }
    // With no file present, the refused save must not create one.
    fs::remove(path_);
    efmods::mapFileSave(path_, {{"b", ""}});
    EXPECT_FALSE(fs::exists(path_)) << "nothing created either";
}

// The old file is 0600 and the umask is 077, yet the result is 0644, so the mode comes from
// neither. The directory must hold only the final file afterwards, with no temporary left behind.
TEST_F(SettingsFile, ReplacedAtomicallyWithModeRwRR) {
    WriteFile(path_, "old");
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    // umask is process-wide, so it is restored right after the one save that needs it.
    const mode_t previous = umask(077);
    efmods::mapFileSave(path_, {{"a", "1"}});
    umask(previous);
    EXPECT_EQ(ReadFile(path_), R"({"a":1})");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(directory(), std::vector<std::string>{"efcfg.json"}) << "no temporary file left";

    // A directory that does not exist: nothing written, nothing thrown.
    efmods::mapFileSave(root_ + "/nowhere/efcfg.json", {{"a", "1"}});
    EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
}

// Each module gets a load call even without a file, with an empty text. File members that match no
// module are skipped, and a corrupt file reads as empty for every module. SaveNow then rebuilds
// the file from the modules' own saves.
TEST_F(SettingsFile, StoreHandsEveryModuleItsText) {
    efmods::Registry r;
    TextModule* wol = add(r, "wol", R"({"aa":"t"})");
    TextModule* calc = add(r, "test.calc", R"({"a":0,"b":10})");
    efmods::ConfigStore store(r, path_);

    store.Load();  // no file
    EXPECT_EQ(wol->loaded(), std::vector<std::string>{""});
    EXPECT_EQ(calc->loaded(), std::vector<std::string>{""});

    WriteFile(path_, R"({"wol": {"11:22": "x"}, "other": 1})");
    store.Load();
    EXPECT_EQ(wol->loaded().back(), R"({"11:22": "x"})");
    EXPECT_EQ(calc->loaded().back(), "");

    WriteFile(path_, "corrupt");
    store.Load();
    EXPECT_EQ(wol->loaded().back(), "");
    store.SaveNow();
    EXPECT_EQ(ReadFile(path_), R"({"test.calc":{"a":0,"b":10},"wol":{"aa":"t"}})")
        << "the next save overwrites a corrupt file";
}

// A module that leaves its text unchanged writes back what it loaded, and a member with no module
// ("gone") survives the save. The fresh store has loaded nothing, so plorutil's text stays empty,
// which is invalid, and the whole write is dropped.
TEST_F(SettingsFile, StoreKeepsTextsModulesLeaveAlone) {
    efmods::Registry r;
    add(r, "plorutil", "");  // leaves its text unchanged
    add(r, "wol", "{}");
    efmods::ConfigStore store(r, path_);

    WriteFile(path_, R"({"plorutil": {"https_config": {"https_enabled": true}}, "gone": 2})");
    store.Load();
    store.SaveNow();
    EXPECT_EQ(ReadFile(path_),
              R"({"gone":2,"plorutil":{"https_config":{"https_enabled":true}},"wol":{}})");

    // Without a loaded text, a module that leaves its text empty makes the
    // whole save a no-op.
    WriteFile(path_, "kept");
    efmods::ConfigStore fresh(r, path_);
    fresh.SaveNow();
    EXPECT_EQ(ReadFile(path_), "kept");
}

// Uses the process-wide store after Init; the count of nine pins how many modules Init registers.
// ConfigSave only queues work, so ConfigSaveWait must come before reading the file. The second
// round loads a file naming only test.calc: that module gets the stored values and all nine
// members are still written.
TEST_F(SettingsFile, ProcessStoreSavesTheNineModules) {
    efmods::Init(nullptr);
    efmods::ConfigLoad();  // no file: defaults everywhere
    efmods::ConfigSave();
    efmods::ConfigSaveWait();
    auto saved = nlohmann::json::parse(ReadFile(path_), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.size(), 9u);
    EXPECT_EQ(saved["test.calc"], nlohmann::json::parse(R"({"a":0,"b":10})"));
    EXPECT_EQ(saved["cpuport"], "");

    WriteFile(path_, R"({"test.calc": {"a": 3, "b": 4}})");
    efmods::ConfigLoad();
    efmods::ConfigSave();
    efmods::ConfigSaveWait();
    saved = nlohmann::json::parse(ReadFile(path_), nullptr, false);
    EXPECT_EQ(saved["test.calc"], nlohmann::json::parse(R"({"a":3,"b":4})"));
    EXPECT_EQ(saved.size(), 9u);
}

// The flags come from plorutil.https_config in the file. A flag counts only as a JSON boolean, and
// any member of the wrong type (a string, the number 1, an array, null) clears both flags, not
// just its own.
TEST_F(SettingsFile, HTTPSFlags) {
    const struct {
        const char* file;
        bool enabled;
        bool forced;
    } cases[] = {
        {"", false, false},
        {"corrupt", false, false},
        {R"({"wol": {}})", false, false},
        {R"({"plorutil": {"https_config": {"https_enabled": true}}})", true, false},
        {R"({"plorutil": {"https_config": {"https_enabled": true, "https_forced": true}}})", true,
         true},
        {R"({"plorutil": {"https_config": {"https_forced": true}}})", false, true},
        {R"({"plorutil": {"https_config": null}})", false, false},
        {R"({"plorutil": {"https_config": {"https_enabled": "true"}}})", false, false},
        {R"({"plorutil": {"https_config": {"https_enabled": true, "https_forced": 1}}})", false,
         false},
        {R"({"plorutil": {"https_config": [true]}})", false, false},
        {R"({"plorutil": ""})", false, false},
        {R"({"plorutil": {"navo_sync": {}, "https_config": {"https_enabled": false}}})", false,
         false},
    };
    for (const auto& c : cases) {
        WriteFile(path_, c.file);
        efmods::HTTPSConf conf = efmods::GetHTTPSConf();
        EXPECT_EQ(conf.enabled, c.enabled) << c.file;
        EXPECT_EQ(conf.forced, c.forced) << c.file;
    }
}

// A module whose save waits until the test opens a gate.
class GatedModule : public efmods::EFMod {
  public:
    // Signals that the save has begun, then blocks until open() is called, which lets the test
    // look at the store in the middle of a save. Loads are ignored.
    void ConfigSerializer(ConfigOp op, std::string& text) override {
        if (op != ConfigOp::Save) {
            return;
        }
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
        text = "{}";
    }
    void Init(efmods::SystemBasics&) override {}
    efmods::ModuleAnswer RPCHandler(efmods::EFContext&) override { return efmods::Answer("{}"); }

    // Blocks the test thread until the worker has entered the save.
    void waitEntered() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// RequestSave must return while the module is still blocked, which shows the save runs on another
// thread. No file exists until the gate opens and WaitSaved returns.
TEST_F(SettingsFile, SaveRunsInTheBackground) {
    efmods::Registry r;
    auto gated = std::make_unique<GatedModule>();
    GatedModule* gate = gated.get();
    ASSERT_TRUE(r.Add("gated", std::move(gated)));
    efmods::ConfigStore store(r, path_);

    store.RequestSave();  // returns although the save cannot finish yet
    gate->waitEntered();
    EXPECT_FALSE(fs::exists(path_));
    gate->open();
    store.WaitSaved();
    EXPECT_EQ(ReadFile(path_), R"({"gated":{}})");
}

// Six threads each request twenty saves, and every fifth iteration (i = 0, 5, 10, 15) also reads
// the HTTPS flags. Requests are not merged: each runs a full pass, so every module counts 6 × 20 =
// 120 saves and the flag reads total 24.
TEST_F(SettingsFile, ConcurrentSavesRunOnePassEach) {
    efmods::Registry r;
    TextModule* a = add(r, "a", "[1]");
    TextModule* b = add(r, "b", R"({"x":"<y>"})");
    constexpr int kThreads = 6;
    constexpr int kSavesEach = 20;
    {
        efmods::ConfigStore store(r, path_);
        std::vector<std::thread> threads;
        std::atomic<int> httpsReads{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&store, &httpsReads] {
                for (int i = 0; i < kSavesEach; ++i) {
                    store.RequestSave();
                    if (i % 5 == 0) {
                        (void)store.ReadHTTPSConf();
                        ++httpsReads;
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        store.WaitSaved();
        EXPECT_EQ(httpsReads.load(), kThreads * kSavesEach / 5);
        EXPECT_EQ(a->saveCount(), kThreads * kSavesEach);
        EXPECT_EQ(b->saveCount(), kThreads * kSavesEach);
        // Both requests are still pending when the store goes out of scope; destruction runs them,
        // so the count reaches 122.
        store.RequestSave();
        store.RequestSave();
    }  // the store finishes what was asked before it goes
    EXPECT_EQ(a->saveCount(), kThreads * kSavesEach + 2);
    EXPECT_EQ(ReadFile(path_), R"({"a":[1],"b":{"x":"\u003cy\u003e"}})");
    EXPECT_EQ(directory(), std::vector<std::string>{"efcfg.json"});
}

// Send returns only once a Receive has taken the value. After a 50 ms sleep the sender must still
// be blocked; a buffered queue would already have let it through.
TEST(NeighborQueue, SendWaitsForTheReceiver) {
    efmods::HandoffQueue<int> queue;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        queue.Send(7);
        sent = true;
    });
    // Give a buffered queue every chance to let the sender through.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(queue.Receive(), 7);
    sender.join();
    EXPECT_TRUE(sent.load());
}

// Senders interleave, but values from one sender arrive in the order it sent them; next[s] is the
// index expected from sender s. The receiver takes exactly 4 × 100 values, so every Send is
// matched and the joins cannot hang.
TEST(NeighborQueue, ManySendersEachInOrder) {
    efmods::HandoffQueue<std::pair<int, int>> queue;
    constexpr int kSenders = 4;
    constexpr int kEach = 100;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&queue, s] {
            for (int i = 0; i < kEach; ++i) {
                queue.Send({s, i});
            }
        });
    }
    std::vector<int> next(kSenders, 0);
    for (int n = 0; n < kSenders * kEach; ++n) {
        auto [s, i] = queue.Receive();
        EXPECT_EQ(i, next[s]++) << "sender " << s;
    }
    for (auto& t : senders) {
        t.join();
    }

    // The process queue hands lists over, an empty one included.
    std::thread provider([] { efmods::NeighborQueue().Send({}); });
    EXPECT_TRUE(efmods::NeighborQueue().Receive().empty());
    provider.join();
}

}  // namespace
