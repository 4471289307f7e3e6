// The fwsim program as other tests use it: started as a child process,
// reached over loopback HTTP and its local socket, stopped by its pid.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "fwsim_process.hpp"
#include "support.hpp"
#include "vtssjrpc/vtssjrpc.hpp"

namespace {

using nlohmann::json;
using testsupport::FwsimOptions;
using testsupport::FwsimProcess;

const char* kApiPassword = "pw:with%odd chars";

// Options for a process that also serves the local socket under the scratch root and reads
// kApiPassword from its environment; tests that use the socket or log in as "api" start fwsim with
// these.
FwsimOptions withSocket(const std::string& root) {
    FwsimOptions o;
    o.args = {"--socket", root + "/var/run/json_ipc.socket"};
    o.env = {{"MIVRA_API_PASSWORD", kApiPassword}};
    return o;
}

// SetUp gets a scratch root from ScratchRoot before each test body runs, and socket and state
// paths are built under it.
class FwsimProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { root_ = testsupport::ScratchRoot(); }
    std::string root_;
};

// Builds a JSON-RPC request with empty params. The method is pasted in unescaped, so it must hold
// no quote or backslash. For example, ("port.namemap.get", 5) gives
// {"method":"port.namemap.get","id":5,"params":[]}.
std::string rpcBody(const std::string& method, int id) {
    return "{\"method\":\"" + method + "\",\"id\":" + std::to_string(id) + ",\"params\":[]}";
}

TEST_F(FwsimProcessTest, AnswersGoodCredentialsAndRefusesBadOnes) {
    FwsimProcess fw(withSocket(root_));
    const std::string body = rpcBody("systemUtility.config.systemInfo.get", 3);
    auto ok = fw.Http("POST", "/json_rpc", body, FwsimProcess::BasicAuth("admin", "admin"));
    EXPECT_EQ(ok.status, 200);
    // The shown code does not check the "api" answer's body, only its status.
    EXPECT_EQ(json::parse(ok.body)["result"]["Hostname"], "PLR-4410X");
    auto api = fw.Http("POST", "/json_rpc", body, FwsimProcess::BasicAuth("api", kApiPassword));
    EXPECT_EQ(api.status, 200);

    // Three refused forms: no Authorization header, a wrong password, and a scheme other than
    // Basic. Each must get 401, a body that is not JSON and a Basic challenge header.
    for (const std::string& auth :
         {std::string(), FwsimProcess::BasicAuth("admin", "nope"), std::string("Bearer x")}) {
        auto bad = fw.Http("POST", "/json_rpc", body, auth);
        EXPECT_EQ(bad.status, 401) << auth;
        // With allow_exceptions false, parse returns a discarded value instead of throwing, so a
        // non-JSON body shows up as is_discarded rather than aborting the test.
        EXPECT_TRUE(json::parse(bad.body, nullptr, false).is_discarded()) << bad.body;
        EXPECT_NE(bad.headers.find("WWW-Authenticate: Basic"), std::string::npos);
    }
}

// Two requests on one connection, the second sent before the first answer
// is read: both are answered, in order.
TEST_F(FwsimProcessTest, KeepsConnectionsAlive) {
    FwsimProcess fw;
    int fd = testsupport::ConnectLoopback(fw.port());
    ASSERT_GE(fd, 0);
    std::string requests;
    for (int id : {11, 12}) {
        std::string body = rpcBody("port.namemap.get", id);
        // Both requests are joined and go out in one send, so the server has the second request
        // before it has answered the first.
        requests += "POST /json_rpc HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                    FwsimProcess::BasicAuth("admin", "admin") +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), 0), ssize_t(requests.size()));
    std::string got;
    char buf[65536];
    // Reading stops once id 12 appears. If recv returns 0 or -1 first, the assertion ends the test
    // instead of looping.
    while (got.find("\"id\":12") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << got;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // find returns npos for a missing id, and npos is larger than any position, so a missing id 11
    // makes this comparison fail.
    EXPECT_LT(got.find("\"id\":11"), got.find("\"id\":12"));
    EXPECT_EQ(got.find("Connection: close"), std::string::npos);
}

TEST_F(FwsimProcessTest, ServesTheSocketTransportOwnerOnly) {
    FwsimProcess fw(withSocket(root_));
    const std::string path = root_ + "/var/run/json_ipc.socket";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // FrameExchange does one framed round trip on the socket. With default options the name map
    // has 20 entries.
    json answer = json::parse(testsupport::FrameExchange(path, rpcBody("port.namemap.get", 5)));
    EXPECT_EQ(answer["id"], 5);
    EXPECT_EQ(answer["result"].size(), 20u);

    // Many exchanges on one connection, through the service's own client.
    auto client = vtssjrpc::NewClient("ipc://" + path);
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) {
        auto r = client->RawCall("poe.config.interface.get", "[ \"2.5G 1/2\"]");
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(json::parse(*r)["Mode"], "poePlusDot3bt");
    }
}

// The recorder lists requests in arrival order: the JSON-RPC call as "api", the form post, then
// the socket exchange.
TEST_F(FwsimProcessTest, RecordsRequestsOfBothTransports) {
    FwsimProcess fw(withSocket(root_));
    fw.Http("POST", "/json_rpc",
            "{ \"id\": 1, \"method\": \"ssh.config.global.get\", \"params\": [] }",
            FwsimProcess::BasicAuth("api", kApiPassword));
    fw.Http("POST", "/config/icfg_conf_download", "file_name=running-config",
            FwsimProcess::BasicAuth("admin", "admin"),
            {{"Content-Type", "application/x-www-form-urlencoded"}});
    testsupport::FrameExchange(root_ + "/var/run/json_ipc.socket", rpcBody("port.config.get", 2));

    json rec = fw.Control("fwsim.requests.get");
    ASSERT_EQ(rec.size(), 3u) << rec.dump();
    EXPECT_EQ(rec[0]["body"],
              "{ \"id\": 1, \"method\": \"ssh.config.global.get\", \"params\": [] }");
    EXPECT_EQ(rec[0]["authorization"], FwsimProcess::BasicAuth("api", kApiPassword));
    EXPECT_EQ(rec[1]["path"], "/config/icfg_conf_download");
    EXPECT_EQ(rec[1]["body"], "file_name=running-config");
    bool sawType = false;
    // Headers are recorded as [name, value] pairs, so the test scans every pair instead of looking
    // one up by name.
    for (const auto& h : rec[1]["headers"]) {
        sawType |= h[0] == "Content-Type" && h[1] == "application/x-www-form-urlencoded";
    }
    EXPECT_TRUE(sawType);
    EXPECT_EQ(rec[2]["transport"], "socket");
}

TEST_F(FwsimProcessTest, ServiceClientWorksAgainstIt) {
    FwsimProcess fw(withSocket(root_));
    // The password sits in the URL's user part, so it is given percent-encoded. The client must
    // decode it to match kApiPassword.
    auto client = vtssjrpc::NewClient(fw.urlWithUser("api", "pw%3Awith%25odd%20chars"));
    ASSERT_TRUE(client);
    auto raw = client->RawCall("systemUtility.config.systemInfo.get", "[]");
    ASSERT_TRUE(raw.ok()) << raw.error().message;
    EXPECT_EQ(json::parse(*raw)["Hostname"], "PLR-4410X");
    auto call = client->Call("users.config.global.get", json::array());
    ASSERT_TRUE(call.ok()) << call.error().message;
    EXPECT_FALSE(json::parse(*call).empty());

    // Bad credentials give a body that is not JSON-RPC: the call fails.
    auto wrong = vtssjrpc::NewClient(fw.urlWithUser("api", "guess"));
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->Call("users.config.global.get", json::array()).ok());
}

TEST_F(FwsimProcessTest, DropsOrDelaysOnRequest) {
    FwsimProcess fw;
    // Sets a failure rule so that port.config.get gets its connection closed instead of an answer.
    // Http reports status 0 when no reply came.
    fw.Control("fwsim.fail.set", json::array({{{"method", "port.config.get"}, {"mode", "close"}}}));
    auto dropped = fw.Http("POST", "/json_rpc", rpcBody("port.config.get", 1),
                           FwsimProcess::BasicAuth("admin", "admin"));
    EXPECT_EQ(dropped.status, 0);
    fw.Control("fwsim.fail.clear");
    // After fail.clear the same method answers normally again.
    EXPECT_EQ(fw.Call("port.config.get")["result"].size(), 20u);
}

TEST_F(FwsimProcessTest, KeepsItsStateAcrossRestartsWithAStateFile) {
    FwsimOptions o;
    // With "gi" port naming the name map has 18 entries instead of the default 20.
    o.args = {"--state", root_ + "/switch/fwsim-state.json", "--port-naming", "gi"};
    {
        // The inner block destroys the first process before stat runs, so the state file must be
        // written by the time the process stops.
        FwsimProcess fw(o);
        EXPECT_EQ(fw.Control("port.namemap.get").size(), 18u);
        fw.Control("systemUtility.config.systemInfo.set",
                   json::array({{{"Hostname", "persisted"}}}));
    }
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/switch/fwsim-state.json").c_str(), &st), 0);
    // The group and other permission bits must all be clear.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    FwsimProcess again(o);
    EXPECT_EQ(again.Control("systemUtility.config.systemInfo.get")["Hostname"], "persisted");
}

TEST_F(FwsimProcessTest, StartFailsVisiblyOnBadOptions) {
    FwsimOptions o;
    o.args = {"--port-naming", "eth"};
    // "eth" is refused as a port naming, and the FwsimProcess constructor reports the failed start
    // by throwing.
    EXPECT_THROW(FwsimProcess fw(o), std::runtime_error);
}

}  // namespace
