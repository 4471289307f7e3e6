/*
 * Exercises the JSON-RPC gateway against a canned firmware HTTP server. The fixture wires an RPC
 * client to that server, starts a configuration saver on its own service thread, and builds an app
 * with the request-context middleware, the RPC routes and a stats route. Requests go through
 * testsupport::Serve. Each test then checks both the response and the raw requests the canned
 * server recorded, so firmware.requests() shows what actually left the gateway. The GatewayRules
 * tests call the helpers isConfigSet, wrapResponse and assignErrorCode directly, with no server
 * involved.
 */
#include "main/gateway.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cfgmgr/cfgmgr.hpp"
#include "efmods/efmods.hpp"
#include "main/context.hpp"
#include "support.hpp"
#include "utils/settings.hpp"
#include "vtssjrpc/vtssjrpc.hpp"
#include "web_support.hpp"

namespace {

using testsupport::CannedHttpServer;

// Members are initialised in declaration order, and each depends on the one before it. The
// firmware lambda reads firmwareAnswer, rpcc needs firmware's URL, and saver needs rpcc, so this
// order must be kept.
class GatewayTest : public ::testing::Test {
  protected:
    // ScratchRoot prepares the file-system root before anything else runs. The saver's thread is
    // started before the routes that can schedule work on it are registered.
    void SetUp() override {
        testsupport::ScratchRoot();
        saver.servicethread();
        app.Use(mivra::RequestContext(rpcc, &saver));
        mivra::setupRPCRoutes(app);
        app.Add("GET", "/stats", mivra::statsHandler);
    }

    web::Response post(const std::string& path, const std::string& body) {
        return testsupport::Serve(app, "POST", path, body);
    }

    // The id 3 matches the id posted in ForwardsByteForByteOnEveryRoute, whose expected body is
    // this exact string.
    std::string firmwareAnswer = R"({"id":3,"error":null,"result":{"Hostname":"sw"}})";
    // The lambda reads firmwareAnswer through this on every request, so changing the member
    // changes later replies.
    CannedHttpServer firmware{[this](const std::string&) { return firmwareAnswer; }};
    vtssjrpc::ClientPtr rpcc = vtssjrpc::NewClient(firmware.url());
    // The saver is given 300 ms; ForwardedSetSchedulesOneCopy waits 900 ms before counting the
    // copies it sent.
    cfgmgr::ConfigManager saver{rpcc, std::chrono::milliseconds(300)};
    web::App app;
};

// The three paths must behave as one forwarder. The oddly spaced body reaches the firmware
// unchanged, and the firmware reply comes back unchanged with the JSON content type.
TEST_F(GatewayTest, ForwardsByteForByteOnEveryRoute) {
    const std::string body = R"({ "method" : "port.status.get","id":3, "params":[ ] })";
    for (const char* path : {"/api/service", "/api/v1/service", "/json_rpc"}) {
        web::Response r = post(path, body);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, firmwareAnswer) << path;
        EXPECT_EQ(r.headers.Get("Content-Type"), web::kJSONContentType);
        EXPECT_EQ(CannedHttpServer::Body(firmware.requests().back()), body) << path;
    }
}

// The counters are process-wide, so deltas are taken around the calls. Five bodies are rejected
// with 400 before forwarding: not JSON, an array, a negative id, a string id, and empty. One valid
// call follows, so the totals grow by 6, the errors by 5 and the internal count by 1.
TEST_F(GatewayTest, MalformedRequestsAndCounters) {
    auto before = nlohmann::json::parse(mivra::CallStats().ToJSON());
    for (const char* body : {"not json", R"([{"method":"a","id":1}])", R"({"method":"a","id":-1})",
                             R"({"method":"a","id":"1"})", ""}) {
        web::Response r = post("/json_rpc", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "\"Malform RPC\"") << body;
    }
    (void)post("/json_rpc", R"({"method":"a.get","id":1})");
    auto after = nlohmann::json::parse(testsupport::Serve(app, "GET", "/stats", "").body);
    EXPECT_EQ(after["total"].get<int>() - before["total"].get<int>(), 6);
    EXPECT_EQ(after["error"].get<int>() - before["error"].get<int>(), 5);
    EXPECT_EQ(after["internal"].get<int>() - before["internal"].get<int>(), 1);
    // Unlike the other counters, outside is compared as an absolute value, so no test in this
    // process may raise it.
    EXPECT_EQ(after["outside"], 0);
    EXPECT_TRUE(firmware.requests().size() == 1) << "malformed calls never reach the firmware";
}

// Builds a separate app around a client for loopback port 1 and shares the fixture's saver. A
// failed firmware call must come back as 400 with an empty JSON object.
TEST_F(GatewayTest, UnreachableFirmwareIs400) {
    auto gone = vtssjrpc::NewClient("http://127.0.0.1:1/json_rpc");
    web::App other;
    other.Use(mivra::RequestContext(gone, &saver));
    mivra::setupRPCRoutes(other);
    web::Response r = testsupport::Serve(other, "POST", "/json_rpc", R"({"method":"a","id":1})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{}");
}

// Pads the call with trailing spaces, which keep it valid JSON, to exactly BodyLimit bytes. For
// example, with a limit of 1000, the 21-byte call gets padding.substr(21), i.e. 979 spaces, making
// 1000 in all. That size is accepted, and one byte more gets 413 with a JSON message.
TEST_F(GatewayTest, BodyLimitEdge) {
    std::string padding(utils::ProcessSettings().BodyLimit, ' ');
    std::string fits = R"({"method":"a","id":1})";
    fits += padding.substr(fits.size());
    EXPECT_EQ(post("/json_rpc", fits).status, 200);
    web::Response r = post("/json_rpc", fits + " ");
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.find("\"message\""), std::string::npos);
}

// A GET on /api/<method> sends that method with empty params and returns only the result member of
// the firmware's reply, not the whole envelope.
TEST_F(GatewayTest, DirectCall) {
    web::Response r =
        testsupport::Serve(app, "GET", "/api/systemUtility.config.systemInfo.get", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"Hostname":"sw"})");
    std::string sent = CannedHttpServer::Body(firmware.requests().back());
    EXPECT_NE(sent.find(R"("method":"systemUtility.config.systemInfo.get")"), std::string::npos);
    EXPECT_NE(sent.find(R"("params":[])"), std::string::npos);
}

// Five forwarded config sets and one explicit copy set are posted. After the wait, only one
// request with the saver's running-config copy params may have reached the firmware. The posted
// copy set carries empty params, so it is not counted.
TEST_F(GatewayTest, ForwardedSetSchedulesOneCopy) {
    for (int i = 0; i < 5; ++i) {
        (void)post("/json_rpc", R"({"method":"vlan.config.interface.set","id":1,"params":[]})");
    }
    (void)post("/json_rpc", R"({"method":"icfg.control.copy.set","id":1,"params":[]})");
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    int copies = 0;
    // Each comparison adds 1 when the body contains that exact spacing of params and 0 otherwise.
    for (const auto& req : firmware.requests()) {
        copies += CannedHttpServer::Body(req).find(
                      R"("params": [{"Copy":true,"SourceConfigType":"runningConfig")") !=
                  std::string::npos;
    }
    EXPECT_EQ(copies, 1);
}

// Any method ending in ".set" counts, even ".set" alone. Bare "set", upper-case "SET", other
// verbs, and icfg.control.copy.set itself do not.
TEST(GatewayRules, ConfigSetMethods) {
    const std::pair<const char*, bool> cases[] = {
        {"vlan.config.interface.set", true},
        {".set", true},
        {"set", false},
        {"icfg.control.copy.set", false},
        {"x.get", false},
        {"wol.schedule.add", false},
        {"a.SET", false},
    };
    for (auto [method, expected] : cases) {
        EXPECT_EQ(mivra::isConfigSet(method), expected) << method;
    }
}

// With no error, the answer is embedded raw as result and error_code is 200. With an error, an
// answer of "-252" becomes the code, while "17", "abc", "" and "-0" all fall back to -102.
TEST(GatewayRules, WrapResponse) {
    EXPECT_EQ(mivra::wrapResponse(7, "[]", std::nullopt),
              R"({"id":7,"error_code":200,"error":null,"result":[]})");
    const std::pair<const char*, const char*> codes[] = {
        {"-252", "-252"}, {"17", "-102"}, {"abc", "-102"}, {"", "-102"}, {"-0", "-102"}};
    for (auto [answer, code] : codes) {
        EXPECT_EQ(
            mivra::wrapResponse(1, answer, utils::Error{"bad"}),
            std::string(R"({"id":1,"error_code":)") + code + R"(,"error":"bad","result":null})")
            << answer;
    }
    // Quotes, a backslash and a newline in the error text must be escaped, or the envelope would
    // not parse.
    std::string quoted = mivra::wrapResponse(1, "", utils::Error{"say \"hi\"\\\n"});
    EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
}

// For the image-upload status method, a Status of errInvalidImage gets error_code -252 and any
// other string Status gets 200. The reply is re-serialised compactly, as the spaces dropped around
// Status show. Non-object results, a non-string Status, unparsable text and other methods come
// back byte for byte.
TEST(GatewayRules, ImageUploadStatus) {
    const char* m = "firmware.status.imageUpload.get";
    EXPECT_EQ(
        mivra::assignErrorCode(m, R"({"id":4,"error":null,"result":{"Status":"errInvalidImage"}})"),
        R"({"id":4,"error_code":-252,"error":null,"result":{"Status":"errInvalidImage"}})");
    EXPECT_EQ(mivra::assignErrorCode(m, R"({"id":4,"error":"x","result":{ "Status" : "done" }})"),
              R"({"id":4,"error_code":200,"error":"x","result":{"Status":"done"}})");
    for (const char* unchanged :
         {R"({"id":4,"error":null,"result":[1]})", R"({"id":4,"error":null,"result":null})",
          R"({"id":4,"error":null,"result":{"Status":1}})", "not json"}) {
        EXPECT_EQ(mivra::assignErrorCode(m, unchanged), unchanged);
    }
    const char* other = R"({"id":4,"error":null,"result":{"Status":"errInvalidImage"}})";
    EXPECT_EQ(mivra::assignErrorCode("x.get", other), other);
}

}  // namespace
