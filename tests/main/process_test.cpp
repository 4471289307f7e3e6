// The whole service as a process, against the firmware simulator, in a
// network namespace of its own (so the fixed ports 80, 443 and 9080 are
// free): listener choice, fatal exits, and a request's way through CORS,
// authentication, the gateway and the firmware.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "child_process.hpp"
#include "http_client.hpp"
#include "support.hpp"
#include "utils/base64.hpp"

namespace {

using testsupport::ChildProcess;
using testsupport::HttpResult;
using namespace std::chrono_literals;

// Passed only to the two child processes through their environment, never set in this test
// process.
const std::vector<std::pair<std::string, std::string>> kSecrets = {
    {"MIVRA_API_PASSWORD", "internal"}, {"MIVRA_TOKEN_KEY", "process-test-key"}};

class ProcessTest : public ::testing::Test {
  protected:
    // Entered once per suite. The reason is kept so each skipped test can report it.
    static void SetUpTestSuite() { privateNetwork = testsupport::EnterPrivateNetwork(&why); }

    void SetUp() override {
        if (!privateNetwork) {
            GTEST_SKIP() << "needs a network namespace of its own (root): " << why;
        }
        // Each test gets a fresh scratch root. The simulator binary comes from FWSIM_BIN. Setup
        // waits up to 20 s for port 9080 and shows the simulator's stderr if the port never opens.
        root = testsupport::ScratchRoot();
        fwsim = std::make_unique<ChildProcess>(
            std::getenv("FWSIM_BIN"), std::vector<std::string>{"--listen", "127.0.0.1:9080"},
            kSecrets, root + "/fwsim");
        ASSERT_TRUE(testsupport::WaitForPort(9080, 20s)) << fwsim->Stderr();
    }

    // Caller variables come first, then the secrets and MIVRA_ROOT are appended. The service
    // binary comes from MIVRA_WEB_BIN and runs without arguments.
    std::unique_ptr<ChildProcess> startService(
        std::vector<std::pair<std::string, std::string>> env = {}) {
        env.insert(env.end(), kSecrets.begin(), kSecrets.end());
        env.emplace_back("MIVRA_ROOT", root);
        return std::make_unique<ChildProcess>(std::getenv("MIVRA_WEB_BIN"),
                                              std::vector<std::string>{}, env, root + "/mivra");
    }

    // Places the given object under plorutil.https_config in switch/efcfg.json below the root.
    // Every test that uses it does so before startService.
    void writeHTTPSConfig(const char* config) {
        testsupport::WriteFile(root + "/switch/efcfg.json",
                               std::string(R"({"plorutil":{"https_config":)") + config + "}}");
    }

    // Creates a self-signed P-256 certificate for CN localhost, valid 2 days, with an unencrypted
    // key (-nodes). A failing ASSERT here only leaves this helper, so the calling test keeps
    // running.
    void makeCertificate() {
        std::string dir = root + "/switch/.mivraweb_ca";
        std::string cmd = "mkdir -p " + dir +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                          " -nodes -subj /CN=localhost -days 2 -keyout " +
                          dir + "/PLOR.key -out " + dir + "/PLOR.crt 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    static bool privateNetwork;
    static std::string why;
    std::string root;
    std::unique_ptr<ChildProcess> fwsim;
};

bool ProcessTest::privateNetwork = false;
std::string ProcessTest::why;

// Headers are raw "Name: value" lines. The tests set http2 only for https URLs.
HttpResult fetch(const std::string& method, const std::string& url, const std::string& body = "",
                 const std::vector<std::string>& headers = {}, bool http2 = false) {
    testsupport::HttpRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.headers = headers;
    req.http2 = http2;
    return testsupport::Fetch(req);
}


// With no HTTPS setting, only port 80 opens: /cgi-bin/ redirects to "/" and 443 stays closed. A
// preflight from any origin gets 204 with a wildcard origin. An unauthenticated call gets 401,
// while bare base64 admin:admin reaches the simulator. /hostname is open and answers with a JSON
// string.
TEST_F(ProcessTest, PlainOnlyWithoutHTTPSSetting) {
    auto service = startService();
    ASSERT_TRUE(testsupport::WaitForPort(80, 30s)) << service->Stderr();
    auto r = fetch("GET", "http://127.0.0.1/cgi-bin/");
    EXPECT_EQ(r.status, 301);
    EXPECT_NE(r.headers.find("Location: /\r\n"), std::string::npos) << r.headers;
    EXPECT_TRUE(testsupport::PortClosed(443));

    auto pre = fetch("OPTIONS", "http://127.0.0.1/json_rpc", "",
                     {"Origin: http://elsewhere.example", "Access-Control-Request-Method: POST",
                      "Access-Control-Request-Headers: authorization"});
    EXPECT_EQ(pre.status, 204);
    EXPECT_NE(pre.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);

    const std::string call =
        R"({"method":"systemUtility.config.systemInfo.get","id":5,"params":[]})";
    auto refused = fetch("POST", "http://127.0.0.1/json_rpc", call);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"message":"Unauthorized"})");

    auto answered = fetch("POST", "http://127.0.0.1/json_rpc", call,
                          {"Authorization: " + utils::Base64Encode("admin:admin")});
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_NE(answered.body.find("\"Hostname\""), std::string::npos) << answered.body;

    auto hostname = fetch("GET", "http://127.0.0.1/hostname");
    EXPECT_EQ(hostname.status, 200);
    EXPECT_EQ(hostname.body.front(), '"') << hostname.body;
}

// With https_enabled and a certificate, /stats answers on plain HTTP, TLS and HTTP/2. A login over
// TLS marks its cookie Secure.
TEST_F(ProcessTest, BothServersAnswerAlikeWhenEnabled) {
    writeHTTPSConfig(R"({"https_enabled":true})");
    makeCertificate();
    auto service = startService();
    ASSERT_TRUE(testsupport::WaitForPort(443, 30s)) << service->Stderr();
    ASSERT_TRUE(testsupport::WaitForPort(80, 5s));
    auto plain = fetch("GET", "http://127.0.0.1/stats");
    auto tls = fetch("GET", "https://127.0.0.1/stats");
    auto h2 = fetch("GET", "https://127.0.0.1/stats", "", {}, true);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(tls.status, 200) << tls.error;
    EXPECT_EQ(h2.status, 200) << h2.error;
    EXPECT_EQ(h2.httpVersion, 20);
    auto login =
        fetch("POST", "https://127.0.0.1/login", R"({"username":"admin","password":"admin"})",
              {"Content-Type: application/json"}, true);
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_NE(login.headers.find("Secure"), std::string::npos) << "cookie over TLS is Secure";
}

// With https_forced, the plain port stays closed; the 300 ms pause gives it time to open if it
// were going to.
TEST_F(ProcessTest, ForcedHTTPSClosesThePlainPort) {
    writeHTTPSConfig(R"({"https_enabled":true,"https_forced":true})");
    makeCertificate();
    auto service = startService();
    ASSERT_TRUE(testsupport::WaitForPort(443, 30s)) << service->Stderr();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(testsupport::PortClosed(80));
}

// A bare port number in PORT and forced HTTPS without a certificate must each make the service
// exit with status 1 within 30 s. Both cases share one root, and the HTTPS config is written only
// before the second.
TEST_F(ProcessTest, FatalListenerFailuresExitWithStatus1) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        bool https;
    };
    const Case cases[] = {
        {"bare port number", {{"PORT", "8080"}}, false},
        {"missing certificate", {}, true},
    };
    for (const Case& c : cases) {
        if (c.https) {
            writeHTTPSConfig(R"({"https_enabled":true,"https_forced":true})");
        }
        auto service = startService(c.env);
        auto status = service->WaitExit(30s);
        ASSERT_TRUE(status.has_value()) << c.what;
        EXPECT_EQ(*status, 1) << c.what;
    }
}

}  // namespace
