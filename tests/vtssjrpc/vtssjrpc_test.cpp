#include "vtssjrpc/vtssjrpc.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"
#include "utils/base64.hpp"

namespace {

using testsupport::CannedHttpServer;
using testsupport::FrameServer;
using vtssjrpc::NewClient;

const char* kAnswer = R"({"id":1,"error":null,"result":{"a": 1}})";

std::string fixed(const std::string&) {
    return kAnswer;
}

struct Named {
    std::string Hostname;
};
void from_json(const nlohmann::json& j, Named& n) {
    n.Hostname = j.value("Hostname", "");
}

class HttpClientTest : public ::testing::Test {
  protected:
    CannedHttpServer server{fixed};
    vtssjrpc::ClientPtr client =
        NewClient("http://api:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/json_rpc");

    std::string lastBody() { return CannedHttpServer::Body(server.requests().back()); }
    std::string lastHead() { return CannedHttpServer::Head(server.requests().back()); }
};

TEST_F(HttpClientTest, CredentialsGoInTheHeaderOnly) {
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->RawCall("x.get", "[]"));
    std::string head = lastHead();
    EXPECT_EQ(head.rfind("POST /json_rpc HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Authorization: Basic " + utils::Base64Encode("api:s3cret") + "\r\n"),
              std::string::npos);
    EXPECT_EQ(head.find("s3cret"), std::string::npos);
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << "no content type of its own";
    EXPECT_EQ(client->destUrl().find("api"), std::string::npos);
}

TEST_F(HttpClientTest, RequestTextsAreExact) {
    uint32_t id = client->nextId();
    Named n;
    auto text = [](uint32_t i, const char* method, const char* params) {
        return "{ \"id\": " + std::to_string(i) + ", \"method\": \"" + method +
               "\", \"params\": " + params + " }";
    };
    ASSERT_TRUE(client->RawCall("a.get", "[]"));
    EXPECT_EQ(lastBody(), text(id, "a.get", "[]"));
    ASSERT_TRUE(client->Call("users.config.global.get", nlohmann::json::array()));
    EXPECT_EQ(lastBody(), "{\"method\":\"users.config.global.get\",\"id\":" +
                              std::to_string(id + 1) + ",\"params\":[]}");
    EXPECT_TRUE(client->Bind("b.get", n)) << "members without a field are ignored";
    EXPECT_EQ(lastBody(), text(id + 2, "b.get", "[]"));
    (void)client->BindWithKey("c.get", "2.5G 1/1", n);
    EXPECT_EQ(lastBody(), text(id + 3, "c.get", "[\"2.5G 1/1\"]"));
    (void)client->GetOneValue("d.get", "2.5G 1/1", n);
    EXPECT_EQ(lastBody(), text(id + 4, "d.get", "[ \"2.5G 1/1\"]"));
    ASSERT_TRUE(client->SetOneValue("e.set", "k", 5));
    EXPECT_EQ(lastBody(), text(id + 5, "e.set", "[ \"k\", 5]"));
    ASSERT_TRUE(client->CallSet("icfg.control.copy.set", nlohmann::json{{"Copy", true}}));
    EXPECT_EQ(lastBody(), text(id + 6, "icfg.control.copy.set", "[{\"Copy\":true}]"));
}

TEST_F(HttpClientTest, ResultsRawAndCompact) {
    auto raw = client->RawCall("x", "[]");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "{\"a\":1}");
    auto call = client->Call("x", nlohmann::json::array());
    ASSERT_TRUE(call);
    EXPECT_EQ(*call, "{\"a\": 1}");
}

TEST(ClientAnswers, FailureTable) {
    struct Case {
        const char* answer;
        bool callOk;
        const char* call;  // result of Call when ok
        const char* raw;   // result of RawCall (always ok)
        bool bindOk;
    };
    const Case cases[] = {
        {"not json", false, "", "", false},
        {"", false, "", "", false},
        {R"({"id":1,"error":null,"result":null})", true, "", "null", false},
        {R"({"id":1,"error":null})", true, "", "", false},
        {R"({"id":1,"error":"boom","result":{"Hostname":"sw"}})", true, R"({"Hostname":"sw"})",
         R"({"Hostname":"sw"})", true},
        {R"({"id":1,"error":{"code":1},"result":1})", false, "", "1", false},
        {R"({"id":-1,"result":1})", false, "", "1", false},
        {R"([1,2])", false, "", "", false},
        {R"({"result": [ 1.50, "a b" ] })", true, "[ 1.50, \"a b\" ]", "[1.50,\"a b\"]", false},
    };
    for (const Case& c : cases) {
        CannedHttpServer server([&](const std::string&) { return std::string(c.answer); });
        server.setStatus(401);  // the status is never examined
        auto client = NewClient(server.url());
        auto call = client->Call("m", nlohmann::json::array());
        EXPECT_EQ(call.ok(), c.callOk) << c.answer;
        if (call.ok()) {
            EXPECT_EQ(*call, c.call) << c.answer;
        }
        auto raw = client->RawCall("m", "[]");
        ASSERT_TRUE(raw) << c.answer;
        EXPECT_EQ(*raw, c.raw) << c.answer;
        Named n;
        EXPECT_EQ(client->Bind("m", n).ok(), c.bindOk) << c.answer;
    }
}

TEST(ClientTransport, UnreachableFirmwareIsAnError) {
    int port;
    {
        CannedHttpServer gone(fixed);
        port = gone.port();
    }
    auto client = NewClient("http://127.0.0.1:" + std::to_string(port) + "/json_rpc");
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->Call("m", nlohmann::json::array()));
    EXPECT_FALSE(client->RawCall("m", "[]"));
    EXPECT_FALSE(client->SetOneValue("m", "k", 1));
}

TEST(ClientTransport, EncodingFailures) {
    CannedHttpServer server(fixed);
    auto client = NewClient(server.url());
    nlohmann::json bad = std::string("\xff\xfe");
    EXPECT_FALSE(client->Call("m", bad));
    EXPECT_FALSE(client->SetOneValue("m", "k", bad));
    EXPECT_TRUE(server.requests().empty()) << "nothing is sent";
    ASSERT_TRUE(client->CallSet("m", bad));
    EXPECT_NE(CannedHttpServer::Body(server.requests().back()).find("\"params\": [] }"),
              std::string::npos);
}

TEST(ClientTransport, ConnectionsAreReusedAcrossThreads) {
    CannedHttpServer server(fixed);
    auto client = NewClient(server.url());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                EXPECT_TRUE(client->RawCall("m", "[]"));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(server.requests().size(), 100u);
    EXPECT_LE(server.connectionsAccepted(), 8);
}

TEST(ClientTransport, RawExchangesSendExactlyTheirHeaders) {
    CannedHttpServer server([](const std::string&) { return std::string("raw answer"); });
    auto upload = NewClient("http://u:p@127.0.0.1:" + std::to_string(server.port()) +
                            "/config/icfg_conf_upload?x=1");
    auto fw = NewClient("http://u:p@127.0.0.1:" + std::to_string(server.port()) +
                        "/config/firmware/chunkupload?old=1");
    auto answer = upload->Forward("BODY");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "raw answer");
    std::string head = CannedHttpServer::Head(server.requests().back());
    EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary=----zolvBoundary\r\n"),
              std::string::npos);
    EXPECT_NE(head.find("Upgrade-Insecure-Requests: 1\r\n"), std::string::npos);

    ASSERT_TRUE(fw->UpgradeFirmwareStatus("", "chunk=3&total=9",
                                          {{"X-Test", "yes"}, {"Authorization", "Basic Zm9v"}}));
    head = CannedHttpServer::Head(server.requests().back());
    EXPECT_EQ(head.rfind("GET /config/firmware/chunkupload?chunk=3&total=9 HTTP/1.1\r\n", 0), 0u)
        << head;
    EXPECT_NE(head.find("X-Test: yes\r\n"), std::string::npos);
    EXPECT_NE(head.find("Authorization: Basic " + utils::Base64Encode("u:p")), std::string::npos);
    EXPECT_EQ(head.find("Zm9v"), std::string::npos) << "the client's credentials replace it";
    EXPECT_EQ(head.find("Accept"), std::string::npos);
}

TEST(ClientSocket, IpcUrlsAndFrames) {
    std::string root = testsupport::ScratchRoot();
    FrameServer fw(
        root + "/var/run/json_ipc.socket", [](const std::string&) { return std::string(kAnswer); },
        3);
    for (const char* url : {"ipc:", "ipc://", "ipc:///var/run/json_ipc.socket"}) {
        std::string u = url;
        if (u == "ipc:///var/run/json_ipc.socket") {
            u = "ipc://" + root + "/var/run/json_ipc.socket";
        }
        auto client = NewClient(u);
        ASSERT_TRUE(client) << url;
        auto raw = client->RawCall("m", "[]");
        ASSERT_TRUE(raw) << url;
        EXPECT_EQ(*raw, "{\"a\":1}") << "answer split in 3-byte pieces is read whole";
        EXPECT_FALSE(client->Forward("x")) << "raw HTTP exchanges need HTTP";
    }
    EXPECT_EQ(fw.connectionsAccepted(), 3);
    EXPECT_EQ(fw.requests().back().rfind("{ \"id\": ", 0), 0u);
}

TEST(ClientSocket, ConcurrentExchangesDoNotInterleave) {
    std::string root = testsupport::ScratchRoot();
    FrameServer fw(
        root + "/tmp/x.sock", [](const std::string& req) { return req; }, 7);
    auto client = NewClient("ipc://" + root + "/tmp/x.sock");
    ASSERT_TRUE(client);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string params = "[" + std::to_string(t * 100 + i) + "]";
                auto raw = client->rawCall("echo", params);
                ASSERT_TRUE(raw);
                EXPECT_FALSE(raw->has_value()) << "the echo has no result member";
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(fw.requests().size(), 40u);
    EXPECT_EQ(fw.connectionsAccepted(), 1);
}

TEST(ClientSocket, PeerClosingEarlyIsAnError) {
    std::string root = testsupport::ScratchRoot();
    auto client = [&] {
        FrameServer fw(root + "/tmp/y.sock", fixed);
        return NewClient("ipc://" + root + "/tmp/y.sock");
    }();
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->RawCall("m", "[]"));
    EXPECT_EQ(NewClient("ipc://" + root + "/tmp/none.sock"), nullptr);
}

TEST(ClientConstruction, UnparsableUrlIsLoggedWithoutPassword) {
    EXPECT_EQ(NewClient("http://api:pa ss@host/x"), nullptr);
    EXPECT_EQ(vtssjrpc::RedactURL("http://api:pa ss@host/x"), "http://api:xxxxx@host/x");
    EXPECT_EQ(vtssjrpc::RedactURL("http://host/x@y"), "http://host/x@y");
    EXPECT_EQ(vtssjrpc::RedactURL("http://user@host/"), "http://user@host/");
}

TEST(RequestCodec, DecodeAndEncode) {
    struct Case {
        const char* body;
        bool ok;
        const char* encoded;
    };
    const Case cases[] = {
        {R"({"method":"a.get","id":7,"params":[ 1, {"b" : 2} ]})", true,
         R"({"method":"a.get","id":7,"params":[1,{"b":2}]})"},
        {R"({"method":"a.get","id":4294967295})", true,
         R"({"method":"a.get","id":4294967295,"params":null})"},
        {R"({"method":"a.get","id":4294967296})", false, ""},
        {R"({"method":"a.get","id":-1})", false, ""},
        {R"({"method":"a.get","id":"1"})", false, ""},
        {R"({"method":"a.get","id":1.5})", false, ""},
        {R"([{"method":"a.get","id":1}])", false, ""},
        {R"({"method":5,"id":1})", false, ""},
        {"method", false, ""},
    };
    for (const Case& c : cases) {
        auto req = vtssjrpc::DecodeRequest(c.body);
        EXPECT_EQ(req.ok(), c.ok) << c.body;
        if (req.ok()) {
            EXPECT_EQ(vtssjrpc::EncodeRequest(*req), c.encoded);
        }
    }
}

}  // namespace
