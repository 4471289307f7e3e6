/*
 * Tests the cpuport module, which turns a JSON list of port and protocol entries into iptables
 * calls. Most tests put only a fake iptables script on PATH; it appends one line per call to a log
 * file, and calls() reads that log back and deletes it. That lets each case see exactly the
 * commands its request ran. A private network namespace is used for the one test that runs the
 * real tool as root. SetUp and TearDown swap PATH and the qlog file for each test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "efmods/cpuportaccesscontrol.hpp"
#include "efmods/efmods.hpp"
#include "qlog/qlog.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// Each run of the fake tool appends one line: the argument count, then each
// argument followed by "|". It fails with status 3 for the port in
// FAKE_IPTABLES_FAIL_PORT.
const char* kFakeTool = R"(#!/bin/sh
line="$#|"
for a in "$@"; do line="$line$a|"; done
printf '%s\n' "$line" >> "$FAKE_IPTABLES_LOG"
if [ -n "$FAKE_IPTABLES_FAIL_PORT" ] && [ "$6" = "$FAKE_IPTABLES_FAIL_PORT" ]; then
    echo "iptables: Bad rule" >&2
    exit 3
fi
exit 0
)";

// Builds the log line the fake writes for one call, for example
// "8|-A|INPUT|-p|tcp|--destination-port|22|-j|REJECT|". The count is 8 because op, INPUT, -p,
// protocol, the port flag, port, -j and REJECT are eight arguments, which also puts the port in
// $6.
std::string rule(const char* op, const char* protocol, const char* port) {
    return std::string("8|") + op + "|INPUT|-p|" + protocol + "|--destination-port|" + port +
           "|-j|REJECT|";
}

class CPUPort : public ::testing::Test {
  protected:
    // PATH and FAKE_IPTABLES_LOG are process-wide, so each test starts from a PATH holding only
    // the fake and from an unset failure port.
    void SetUp() override {
        root_ = testsupport::ScratchRoot();
        bin_ = root_ + "/bin";
        fs::create_directories(bin_);
        testsupport::WriteFile(bin_ + "/iptables", kFakeTool);
        ASSERT_EQ(chmod((bin_ + "/iptables").c_str(), 0755), 0);
        const char* path = std::getenv("PATH");
        savedPath_ = path != nullptr ? path : "";
        // Only the fake is reachable: the real tool must never run here.
        setenv("PATH", bin_.c_str(), 1);
        setenv("FAKE_IPTABLES_LOG", (root_ + "/tmp/iptables.calls").c_str(), 1);
        unsetenv("FAKE_IPTABLES_FAIL_PORT");
        ASSERT_TRUE(qlog::Open(root_ + "/tmp/cpuport.log"));
    }
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        qlog::Close();
    }

    efmods::ModuleAnswer call(const char* method, const char* params) {
        return efmods::Handle(vtssjrpc::RPCRequest{method, 1, params});
    }
    // Deleting the log after reading means each call sees only the commands run since the previous
    // call.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(root_ + "/tmp/iptables.calls"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        fs::remove(root_ + "/tmp/iptables.calls");
        return lines;
    }
    std::string log() { return ReadFile(root_ + "/tmp/cpuport.log"); }

    std::string root_;
    std::string bin_;
    std::string savedPath_;
};

// Each case is checked for its commands too, so a refused list must run nothing. Protocol must be
// lowercase tcp or udp, PortNo an integer from 1 to 65535, and params a JSON array or null. A
// success answers "[]".
TEST_F(CPUPort, RunsOneCommandPerEntryAfterCheckingThemAll) {
    const struct {
        const char* method;
        const char* params;
        bool ok;
        std::vector<std::string> commands;
    } cases[] = {
        {"cpuport.control.add",
         R"([{"PortNo": 22, "Protocol": "tcp"}])",
         true,
         {rule("-A", "tcp", "22")}},
        {"cpuport.control.del",
         R"([{"PortNo": 22, "Protocol": "tcp"}])",
         true,
         {rule("-D", "tcp", "22")}},
        {"cpuport.control.add",
         R"([{"PortNo": 53, "Protocol": "udp"}, {"Protocol": "tcp", "PortNo": 65535}])",
         true,
         {rule("-A", "udp", "53"), rule("-A", "tcp", "65535")}},
        {"cpuport.control.add", "[]", true, {}},
        {"cpuport.control.add", "null", true, {}},
        {"cpuport.control.add", R"([{"PortNo": 1, "Protocol": "icmp"}])", false, {}},
        {"cpuport.control.add", R"([{"PortNo": 22, "Protocol": "tcp -j ACCEPT"}])", false, {}},
        {"cpuport.control.add", R"([{"PortNo": 22, "Protocol": "TCP"}])", false, {}},
        {"cpuport.control.add", R"([{"PortNo": 70000, "Protocol": "tcp"}])", false, {}},
        {"cpuport.control.add", R"([{"PortNo": 0, "Protocol": "udp"}])", false, {}},
        {"cpuport.control.add", R"([{"PortNo": -22, "Protocol": "udp"}])", false, {}},
        {"cpuport.control.add",
         R"([{"PortNo": 18446744073709551615, "Protocol": "udp"}])",
         false,
         {}},
        {"cpuport.control.add", R"([{"Protocol": "tcp"}])", false, {}},
        {"cpuport.control.add", R"([{"PortNo": "22", "Protocol": "tcp"}])", false, {}},
        {"cpuport.control.add", R"([{"PortNo": 22.5, "Protocol": "tcp"}])", false, {}},
        // One bad entry refuses the whole list, also the valid one before it.
        {"cpuport.control.del",
         R"([{"PortNo": 22, "Protocol": "tcp"}, {"PortNo": 80, "Protocol": "sctp"}])",
         false,
         {}},
        {"cpuport.control.add", R"({"PortNo": 22, "Protocol": "tcp"})", false, {}},
        {"cpuport.control.add", "", false, {}},
        {"cpuport.control.add", "[{", false, {}},
    };
    for (const auto& c : cases) {
        auto a = call(c.method, c.params);
        std::string label = std::string(c.method) + " " + c.params;
        if (c.ok) {
            EXPECT_FALSE(a.error.has_value()) << label << ": " << a.error->message;
            EXPECT_EQ(a.result, "[]") << label;
        } else {
            EXPECT_TRUE(a.error.has_value()) << label;
        }
        EXPECT_EQ(calls(), c.commands) << label;
    }
}

TEST_F(CPUPort, OtherMethodsAreUnknown) {
    // These names fall under the cpuport prefix but are not methods it implements, so it answers
    // "Unknown method" without running anything.
    for (const char* method : {"cpuport.control.list", "cpuport", "cpuport.control.addx"}) {
        auto a = call(method, R"([{"PortNo": 22, "Protocol": "tcp"}])");
        ASSERT_TRUE(a.error.has_value()) << method;
        EXPECT_EQ(a.error->message, "Unknown method");
        EXPECT_TRUE(calls().empty()) << method;
    }
}

TEST_F(CPUPort, ToolFailureAnswersAnErrorAndKeepsEarlierRules) {
    // The fake compares this value with $6, the port argument, so only the entry for port 80
    // fails.
    setenv("FAKE_IPTABLES_FAIL_PORT", "80", 1);
    auto a = call("cpuport.control.add",
                  R"([{"PortNo": 22, "Protocol": "tcp"}, {"PortNo": 80, "Protocol": "tcp"},)"
                  R"( {"PortNo": 443, "Protocol": "tcp"}])");
    ASSERT_TRUE(a.error.has_value());
    EXPECT_NE(a.error->message.find("80"), std::string::npos) << a.error->message;
    EXPECT_NE(a.error->message.find("exit status 3"), std::string::npos) << a.error->message;
    // Entries run in list order and stop at the first failure, and the rule already added for 22
    // is not undone.
    EXPECT_EQ(calls(), (std::vector<std::string>{rule("-A", "tcp", "22"), rule("-A", "tcp", "80")}))
        << "the entry after the failing one is not run";
    EXPECT_NE(log().find("Close Port Failedexit status 3\n"), std::string::npos) << log();

    // The module keeps serving.
    unsetenv("FAKE_IPTABLES_FAIL_PORT");
    a = call("cpuport.control.del", R"([{"PortNo": 22, "Protocol": "tcp"}])");
    EXPECT_FALSE(a.error.has_value());
    EXPECT_EQ(calls(), std::vector<std::string>{rule("-D", "tcp", "22")});
}

TEST_F(CPUPort, ToolMissingFromPath) {
    // With the fake removed, PATH holds no iptables at all.
    fs::remove(bin_ + "/iptables");
    auto a = call("cpuport.control.add", R"([{"PortNo": 22, "Protocol": "tcp"}])");
    ASSERT_TRUE(a.error.has_value());
    EXPECT_NE(log().find("Close Port Failed"), std::string::npos) << log();
}

TEST_F(CPUPort, SettingsAreAlwaysTheEmptyText) {
    efmods::CPUPortAccessControl m;
    std::string text = R"({"x": 1})";
    m.ConfigSerializer(efmods::ConfigOp::Load, text);
    // Save writes a JSON empty string whatever Load was given.
    m.ConfigSerializer(efmods::ConfigOp::Save, text);
    EXPECT_EQ(text, "\"\"");
}

// The error_code overload yields an empty path on failure, which callers treat as unknown.
// thread-self is read because unshare changes only the calling thread.
std::string netNamespace() {
    std::error_code ec;
    return fs::read_symlink("/proc/thread-self/ns/net", ec).string();
}

// The real tool, inside a network namespace of this test's own, so the
// machine's packet filter is never touched.
TEST_F(CPUPort, RealToolInAPrivateNetworkNamespace) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private network namespace";
    }
    // Standard system directories, so the real iptables is found instead of the fake.
    setenv("PATH", "/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin", 1);
    std::string skip;
    // The namespace is entered on a separate thread so the test's main thread keeps its own. A
    // skip reason is carried out in skip and reported after join.
    std::thread inside([&] {
        const std::string outer = netNamespace();
        if (unshare(CLONE_NEWNET) != 0 || outer.empty() || netNamespace() == outer) {
            skip = "cannot create a network namespace";
            return;
        }
        // Both child processes below start from this thread and so share its
        // namespace.
        if (std::system("iptables -S INPUT >/dev/null 2>&1") != 0) {
            skip = "iptables does not work in a network namespace here";
            return;
        }
        // iptables -C exits 0 only when the rule exists.
        auto has = [](const char* protocol, const char* port) {
            std::string cmd = std::string("iptables -C INPUT -p ") + protocol +
                              " --destination-port " + port + " -j REJECT >/dev/null 2>&1";
            return std::system(cmd.c_str()) == 0;
        };
        const char* both =
            R"([{"PortNo": 22, "Protocol": "tcp"}, {"PortNo": 5353, "Protocol": "udp"}])";
        auto a = call("cpuport.control.add", both);
        EXPECT_FALSE(a.error.has_value()) << a.error->message;
        EXPECT_TRUE(has("tcp", "22"));
        EXPECT_TRUE(has("udp", "5353"));

        a = call("cpuport.control.del", R"([{"PortNo": 22, "Protocol": "tcp"}])");
        EXPECT_FALSE(a.error.has_value()) << a.error->message;
        EXPECT_FALSE(has("tcp", "22"));

        // Deleting a rule that is gone fails; the other rule stays.
        a = call("cpuport.control.del", both);
        // Entries run in order, so the missing tcp 22 rule fails first and the udp 5353 entry
        // after it is never deleted.
        EXPECT_TRUE(a.error.has_value());
        EXPECT_TRUE(has("udp", "5353"));
    });
    inside.join();
    setenv("PATH", savedPath_.c_str(), 1);
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    // iptables exit status 1 from the failed delete reaches the log in the same wording the fake's
    // failures use.
    EXPECT_NE(log().find("Close Port Failedexit status 1"), std::string::npos) << log();
}

}  // namespace
