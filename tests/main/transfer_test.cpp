/*
 * Tests the file-transfer routes against a canned firmware on fixed port 9080. Any request
 * mentioning /json_rpc gets a board MAC address result, and every other request gets fwAnswer,
 * which a test may change between cases. The fixture registers the transfer routes plus the upload
 * and memory-test handlers. Tests check both the reply and the head and body of the last request
 * the firmware recorded. The signing key and API password are set once, each test is skipped
 * without a private network namespace, and ScratchRoot gives each test a fresh root for the files
 * it reads and writes.
 */
#include "main/transfer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "main/gateway.hpp"
#include "support.hpp"
#include "utils/base64.hpp"
#include "utils/settings.hpp"
#include "web_support.hpp"

namespace {

using testsupport::CannedHttpServer;

class TransferTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Secrets are read once per process: both suites set both.
        setenv("MIVRA_TOKEN_KEY", "test-signing-key", 1);
        setenv("MIVRA_API_PASSWORD", "internal", 1);
        privateNetwork = testsupport::EnterPrivateNetwork();
    }

    void SetUp() override {
        if (!privateNetwork) {
            GTEST_SKIP() << "needs a network namespace of its own (root) for port 9080";
        }
        root = testsupport::ScratchRoot();
        firmware = std::make_unique<CannedHttpServer>(
            [this](const std::string& request) { return answerFor(request); }, 9080);
        mivra::setupTransferRoutes(app, 1 << 20);
        app.Add("POST", "/upload", mivra::upload);
        app.Add("POST", "/memtest", mivra::upload_memrepo);
    }

    // The match covers the whole request text, head and body alike, so any request naming that
    // path gets the MAC answer.
    std::string answerFor(const std::string& request) {
        if (request.find("/json_rpc") != std::string::npos) {
            return R"({"id":1,"error":null,"result":{"BoardMacAddress":"00:11:22:aa:BB:cc"}})";
        }
        return fwAnswer;
    }

    // Needs at least one recorded request.
    std::string lastRequest() { return firmware->requests().back(); }

    static bool privateNetwork;
    std::string root;
    std::string fwAnswer = "config text";
    std::unique_ptr<CannedHttpServer> firmware;
    web::App app;
};

bool TransferTest::privateNetwork = false;

// GET on the download route posts the form body file_name=running-config with the service's
// api:internal Basic credentials and relays the reply as JSON. A POST passes the client's form
// body through unchanged.
TEST_F(TransferTest, ConfigurationDownloadAndUpload) {
    web::Response r = testsupport::Serve(app, "GET", "/config/icfg_conf_download", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "config text");
    EXPECT_EQ(r.headers.Get("Content-Type"), web::kJSONContentType);
    EXPECT_EQ(CannedHttpServer::Body(lastRequest()), "file_name=running-config");
    std::string head = CannedHttpServer::Head(lastRequest());
    EXPECT_NE(head.find("POST /config/icfg_conf_download HTTP/1.1"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
    EXPECT_NE(head.find("Authorization: Basic " + utils::Base64Encode("api:internal")),
              std::string::npos);

    (void)testsupport::Serve(app, "POST", "/config/icfg_conf_download", "file_name=startup-config");
    EXPECT_EQ(CannedHttpServer::Body(lastRequest()), "file_name=startup-config");

    r = testsupport::Serve(app, "POST", "/config/icfg_conf_upload", "");
    EXPECT_EQ(r.status, 200);
    std::string empty = mivra::icfgUploadBody("");
    // The empty upload body is a 308-byte head plus a 215-byte tail, and the content is inserted
    // at offset 308, as the "X" check shows.
    EXPECT_EQ(empty.size(), 308u + 215u);
    EXPECT_EQ(CannedHttpServer::Body(lastRequest()), empty);
    EXPECT_EQ(mivra::icfgUploadBody("X").substr(308, 1), "X");
    EXPECT_NE(CannedHttpServer::Head(lastRequest())
                  .find("Content-Type: multipart/form-data; boundary=----zolvBoundary"),
              std::string::npos);
}

// Each case maps a firmware reply to an envelope. For POST, "Status: 200" gives an empty-array
// result, and "Status: 500" or an empty reply gives -251. For GET, "Status: 200" gives "success",
// an empty reply gives "ready", and "busy" gives -251 with a lower-case message. The path and
// query, content type and X-Chunk header are forwarded.
TEST_F(TransferTest, FirmwareUpgradeOutcomes) {
    struct Case {
        const char* method;
        const char* answer;
        const char* envelope;
    };
    const Case cases[] = {
        {"POST", "Status: 200\r\n", R"({"id":1,"error_code":200,"error":null,"result":[]})"},
        {"POST", "Status: 500",
         R"({"id":1,"error_code":-251,"error":"Firmware upload fail","result":null})"},
        {"POST", "", R"({"id":1,"error_code":-251,"error":"Firmware upload fail","result":null})"},
        {"GET", "Status: 200\n", R"({"id":1,"error_code":200,"error":null,"result":"success"})"},
        {"GET", "", R"({"id":1,"error_code":200,"error":null,"result":"ready"})"},
        {"GET", "busy",
         R"({"id":1,"error_code":-251,"error":"firmware upload fail","result":null})"},
    };
    for (const Case& c : cases) {
        fwAnswer = c.answer;
        web::Response r =
            testsupport::Serve(app, c.method, "/firmware_upgrade?chunk=2&total=5", "CHUNK",
                               {{"Content-Type", "multipart/form-data; boundary=abc"},
                                {"Authorization", "Basic " + utils::Base64Encode("admin:admin")},
                                {"X-Chunk", "2"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.envelope) << c.method << " " << c.answer;
        std::string head = CannedHttpServer::Head(lastRequest());
        EXPECT_EQ(head.rfind(std::string(c.method) +
                                 " /config/firmware/chunkupload?chunk=2&total=5 HTTP/1.1",
                             0),
                  0u)
            << head;
        EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary=abc"), std::string::npos);
        EXPECT_NE(head.find("X-Chunk: 2"), std::string::npos);
        // The client's Basic credentials must not appear in the forwarded head.
        EXPECT_EQ(head.find(utils::Base64Encode("admin:admin")), std::string::npos)
            << "the service's own credentials replace the client's";
    }
}

// Only the last path component of the filename is stored, under root/tmp, so "../etc/x" lands in
// tmp/x. Names whose last component is empty, "." or ".." get 500.
TEST_F(TransferTest, UploadStoresTheLastPathComponentOnly) {
    auto multipart = [](const std::string& filename, const std::string& content) {
        return "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--B--\r\n";
    };
    const std::vector<std::pair<std::string, int>> cases = {
        {"fw.bin", 200}, {"../etc/x", 200}, {"a/b/", 500}, {"..", 500}, {"x/.", 500}};
    for (const auto& [name, status] : cases) {
        web::Response r = testsupport::Serve(app, "POST", "/upload", multipart(name, "DATA"),
                                             {{"Content-Type", "multipart/form-data; boundary=B"}});
        EXPECT_EQ(r.status, status) << name;
    }
    EXPECT_EQ(testsupport::ReadFile(root + "/tmp/fw.bin"), "DATA");
    EXPECT_EQ(testsupport::ReadFile(root + "/tmp/x"), "DATA");
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/x"));

    // A symbolic link planted under /tmp/ is not followed.
    std::filesystem::create_symlink(root + "/etc/target", root + "/tmp/link");
    EXPECT_EQ(testsupport::Serve(app, "POST", "/upload", multipart("link", "EVIL"),
                                 {{"Content-Type", "multipart/form-data; boundary=B"}})
                  .status,
              500);
    // The link target outside tmp must not have been created.
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/target"));
}

// The report file name is the board MAC from the firmware with colons removed and letter case
// kept, so "00:11:22:aa:BB:cc" becomes "001122aaBBcc". Before the file exists the route answers
// 500. Afterwards it returns the file's contents as HTML.
TEST_F(TransferTest, MemoryTestReport) {
    setenv("VTSSAPI_ENDPOINT", "ipc:", 1);  // the report uses the built-in endpoint anyway
    web::Response r = testsupport::Serve(app, "POST", "/memtest", "");
    EXPECT_EQ(r.status, 500) << "no report yet";
    testsupport::WriteFile(root + "/switch/memtest-001122aaBBcc.txt", "100% passed\n");
    r = testsupport::Serve(app, "POST", "/memtest", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "100% passed\n");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=UTF-8");
    // Cleared so later tests in this process do not inherit it.
    unsetenv("VTSSAPI_ENDPOINT");
}

}  // namespace
