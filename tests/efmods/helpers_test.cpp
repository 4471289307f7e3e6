/*
 * Tests the efmods helpers that query or update the firmware over JSON-RPC. Each test starts a
 * CannedHttpServer that returns a fixed reply, points a client at it, and checks the helper's
 * return value and the exact request body the server received. Failures of any kind must give a
 * fixed fallback value, and a null client must not crash. The helper warnings are counted in a
 * qlog file opened fresh for each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "efmods/efmods.hpp"
#include "qlog/qlog.hpp"
#include "support.hpp"

namespace {

using testsupport::CannedHttpServer;

// Wraps result in a successful firmware reply with id 1.
std::string answerWith(const std::string& result) {
    return R"({"id":1,"error":null,"result":)" + result + "}";
}

// Spacing matters here, since the request body is compared byte for byte with this text.
std::string request(uint32_t id, const std::string& method, const std::string& params) {
    return "{ \"id\": " + std::to_string(id) + ", \"method\": \"" + method +
           "\", \"params\": " + params + " }";
}

class FirmwareHelpers : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = testsupport::ScratchRoot();
        ASSERT_TRUE(qlog::Open(root_ + "/tmp/helpers.log"));
    }
    void TearDown() override { qlog::Close(); }

    int logCount(const std::string& text) {
        std::string log = testsupport::ReadFile(root_ + "/tmp/helpers.log");
        int n = 0;
        // The search resumes one byte after each hit, so every occurrence is counted.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    std::string root_;
};

TEST_F(FirmwareHelpers, TimeZoneOffset) {
    // The offset is SystemTimeZone with "h" appended, so an empty or missing zone gives "h". A
    // non-string zone, a non-object result, an error reply or unparsable text all give "0".
    const struct {
        std::string answer;
        const char* expected;
    } cases[] = {
        {answerWith(R"({"SystemTimeZone":"+8","SystemLocation":"Taipei"})"), "+8h"},
        {answerWith(R"({"SystemTimeZone":"-5","SystemLocation":""})"), "-5h"},
        {answerWith(R"({"SystemTimeZone":"","SystemLocation":""})"), "h"},
        {answerWith(R"({"SystemLocation":"x"})"), "h"},
        {answerWith(R"({"SystemTimeZone":8})"), "0"},
        {answerWith("[]"), "0"},
        {answerWith("null"), "0"},
        {R"({"id":1,"error":"denied","result":null})", "0"},
        {"not json", "0"},
    };
    for (const auto& c : cases) {
        CannedHttpServer server([&](const std::string&) { return c.answer; });
        auto client = vtssjrpc::NewClient(server.url());
        ASSERT_TRUE(client);
        // The id read before the call is the one the request must carry.
        uint32_t id = client->nextId();
        EXPECT_EQ(efmods::CallSysConf(client), c.expected) << c.answer;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(CannedHttpServer::Body(server.requests()[0]),
                  request(id, "systemUtility.config.tzoff.get", "[]"));
    }
    EXPECT_EQ(efmods::CallSysConf(nullptr), "0");
    int port = 0;
    {
        CannedHttpServer gone([](const std::string&) { return std::string(); });
        port = gone.port();
    }
    auto unreachable =
        vtssjrpc::NewClient("http://127.0.0.1:" + std::to_string(port) + "/json_rpc");
    EXPECT_EQ(efmods::CallSysConf(unreachable), "0");
}

TEST_F(FirmwareHelpers, CurrentTimeWarnsOncePerCallOnAnotherFormat) {
    const std::string warning = "efmain CallSysCurTime warning: time format is not default.";
    std::string format = "%a %b  %e %H:%M:%S %Y";
    // The reply reads format by reference, so changing format between calls changes what the
    // server sends.
    CannedHttpServer server([&](const std::string&) {
        return answerWith(R"({"SystemCurTime":"Tue Mar  5 14:02:09 2024","SystemCurTimeFormat":")" +
                          format + "\"}");
    });
    auto client = vtssjrpc::NewClient(server.url());
    uint32_t id = client->nextId();
    EXPECT_EQ(efmods::CallSysCurTime(client), "Tue Mar  5 14:02:09 2024");
    EXPECT_EQ(CannedHttpServer::Body(server.requests().back()),
              request(id, "systemUtility.config.systemTime.get", "[]"));
    EXPECT_EQ(logCount(warning), 0);

    // Any format other than the one above logs one warning on each call and still returns the time
    // text.
    format = "%a %b %e %H:%M:%S %Y";  // one space after %b
    EXPECT_EQ(efmods::CallSysCurTime(client), "Tue Mar  5 14:02:09 2024");
    EXPECT_EQ(logCount(warning), 1);
    EXPECT_EQ(efmods::CallSysCurTime(client), "Tue Mar  5 14:02:09 2024");
    EXPECT_EQ(logCount(warning), 2);
}

TEST_F(FirmwareHelpers, CurrentTimeFailuresGiveEmptyText) {
    // A non-object result, a non-string time or an error reply each give an empty string.
    for (std::string answer : {answerWith("[1]"), answerWith(R"({"SystemCurTime":5})"),
                               std::string(R"({"id":1,"error":"no","result":null})")}) {
        CannedHttpServer server([&](const std::string&) { return answer; });
        EXPECT_EQ(efmods::CallSysCurTime(vtssjrpc::NewClient(server.url())), "") << answer;
    }
    EXPECT_EQ(efmods::CallSysCurTime(nullptr), "");
}

TEST_F(FirmwareHelpers, SystemLogEntryRequest) {
    CannedHttpServer server([](const std::string&) { return answerWith("null"); });
    auto client = vtssjrpc::NewClient(server.url());
    uint32_t id = client->nextId();
    efmods::CallSysLog(client, "Notice", "VLANs: VLAN 30 is added.");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(CannedHttpServer::Body(server.requests()[0]),
              request(id, "syslog.config.entry.set",
                      R"([{"entryType": "Notice", "entryContent": "VLANs: VLAN 30 is added."}])"));

    // A text with quotes stays one string member of one entry.
    efmods::CallSysLog(client, "Notice", R"(x", "entryType": "Error)");
    // The body is parsed as JSON rather than compared as text, to show that the quotes were
    // escaped and params still holds one entry with the original entryType.
    auto body = nlohmann::json::parse(CannedHttpServer::Body(server.requests()[1]));
    ASSERT_EQ(body["params"].size(), 1u);
    EXPECT_EQ(body["params"][0]["entryType"], "Notice");
    EXPECT_EQ(body["params"][0]["entryContent"], R"(x", "entryType": "Error)");

    efmods::CallSysLog(nullptr, "Notice", "no client");  // nothing to do, nothing to crash
}

}  // namespace
