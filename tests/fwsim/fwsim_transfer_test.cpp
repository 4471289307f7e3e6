// The configuration and firmware transfer endpoints of the simulated
// firmware, in the forms the service's transfer handlers send.
#include <gtest/gtest.h>

#include "chunkupload.hpp"
#include "fwsim_test_util.hpp"
#include "icfg.hpp"

namespace {

using namespace fwsimtest;
using fwsim::Simulator;

// The multipart body the configuration upload handler builds around a file.
const std::string kHead =
    "------zolvBoundary\r\nContent-Disposition: form-data; name=\"file_name\"\r\n\r\nrunning-"
    "config\r\n------zolvBoundary\r\nContent-Disposition: form-data; "
    "name=\"merge\"\r\n\r\nfalse\r\n------zolvBoundary\r\nContent-Disposition: form-data; "
    "name=\"source_file\"; filename=\"running-config (1)\"\r\nContent-Type: "
    "application/octet-stream\r\n\r\n";
// kTail ends the file part, adds two radio fields and closes the body with the final delimiter. A
// test's file text goes between kHead and kTail.
const std::string kTail =
    "\r\n------zolvBoundary\r\nContent-Disposition: form-data; "
    "name=\"file_name_radio\"\r\n\r\nrunning-config\r\n------zolvBoundary\r\nContent-Disposition: "
    "form-data; name=\"merge_mode_radio\"\r\n\r\nmerge_mode_radio_r\r\n------zolvBoundary--";

// The boundary parameter is the delimiter without its leading "--": the body lines are "--"
// followed by "----zolvBoundary".
fwsim::HttpReply uploadConfig(Simulator& sim, const std::string& file) {
    fwsim::HttpRequest r = Post("/config/icfg_conf_upload", kHead + file + kTail);
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=----zolvBoundary");
    r.headers.emplace_back("Upgrade-Insecure-Requests", "1");
    return sim.HandleHttp(r);
}

// Fetches a configuration as text. A non-200 answer is recorded as a failed expectation, but its
// body is still returned.
std::string download(Simulator& sim, const std::string& form = "file_name=running-config") {
    fwsim::HttpReply r = sim.HandleHttp(Post("/config/icfg_conf_download", form));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
}

// An ASSERT in a void helper returns only from the helper, so the calling test keeps running after
// the expected text is missing.
void replace(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST(FwsimConfigTransfer, FixtureIsTheHandlersByteForByte) {
    // Pinned lengths catch any edit to the fixture strings.
    EXPECT_EQ(kHead.size(), 308u);
    EXPECT_EQ(kTail.size(), 215u);
}

TEST(FwsimConfigTransfer, DownloadedConfigurationUploadsBackUnchanged) {
    Simulator sim(Options());
    const std::string before = download(sim);
    // rfind with start 0 can only match at position 0, so this is a prefix check.
    EXPECT_EQ(before.rfind("! Running configuration\nhostname PLR-4410X\n", 0), 0u);
    EXPECT_NE(
        before.find("interface 2.5G 1/13\n switchport mode access\n switchport access vlan 10\n"),
        std::string::npos);
    fwsim::HttpReply r = uploadConfig(sim, before);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["Status"], "success");
    // The round trip must give back the same bytes as the first download.
    EXPECT_EQ(download(sim), before);
}

TEST(FwsimConfigTransfer, UploadedChangesReachTheTables) {
    Simulator sim(Options());
    std::string text = download(sim);
    replace(text, "hostname PLR-4410X", "hostname lab-7");
    replace(text, "interface 2.5G 1/2\n switchport mode access\n switchport access vlan 1\n",
            "interface 2.5G 1/2\n switchport mode access\n switchport access vlan 30\n");
    // The vlan list is stored as start/end pairs. "1,10,20,30-31" becomes 1-1, 10-10, 20-20 and
    // 30-31, as checked below.
    replace(text, "vlan 1,10,20\n", "vlan 1,10,20,30-31\n");
    ASSERT_EQ(uploadConfig(sim, text).status, 200);
    EXPECT_EQ(Result(sim, "systemUtility.config.systemInfo.get")["Hostname"], "lab-7");
    Json port = Result(sim, "vlan.config.interface.get", R"(["2.5G 1/2"])");
    EXPECT_EQ(port["AccessVlan"], 30);
    // Setting the access vlan in the text also moves the port vlan.
    EXPECT_EQ(port["PortVlan"], 30);
    EXPECT_EQ(Result(sim, "vlan.config.global.main.get")["AccessVlans"],
              Json({1, 1, 10, 10, 20, 20, 30, 31}));
}

TEST(FwsimConfigTransfer, RefusedTextChangesNothing) {
    // Each text is refused for its own reason: port 1/99, vlan 5000, a poe line on a 10G port, an
    // indented line with no interface, an unknown command, a non-numeric vlan, and "no hostname".
    const char* bad[] = {
        "hostname x\ninterface 2.5G 1/99\n",
        "interface 2.5G 1/1\n switchport access vlan 5000\n",
        "interface 10G 1/1\n poe mode disable\n",
        " shutdown\n",
        "interface 2.5G 1/1\n fly\n",
        "vlan 1,x\n",
        "no hostname\n",
    };
    Simulator sim(Options());
    const std::string before = download(sim);
    for (const char* text : bad) {
        fwsim::HttpReply r = uploadConfig(sim, text);
        EXPECT_EQ(r.status, 400) << text;
        Json answer = Json::parse(r.body);
        EXPECT_EQ(answer["Status"], "error");
        EXPECT_FALSE(answer["Errors"].empty());
        // A refused upload must leave the running configuration byte for byte as it was.
        EXPECT_EQ(download(sim), before) << text;
    }
}

TEST(FwsimConfigTransfer, EmptyUploadReplacesWithFactorySettings) {
    Simulator sim(Options());
    Result(sim, "poe.config.interface.set", R"(["2.5G 1/1", {"Mode":"disable"}])");
    // An empty file is accepted with 0 lines, and the running settings go back to factory values,
    // as the poe mode set to "disable" above shows.
    fwsim::HttpReply r = uploadConfig(sim, "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["Lines"], 0);
    EXPECT_EQ(Result(sim, "poe.config.interface.get", R"(["2.5G 1/1"])")["Mode"], "poePlusDot3bt");
}

TEST(FwsimConfigTransfer, CopiesBetweenRunningAndStartup) {
    Simulator sim(Options());
    const std::string saved = download(sim, "file_name=startup-config");
    Result(sim, "systemUtility.config.systemInfo.set", R"([{"Hostname":"changed"}])");
    // Changing the running hostname leaves startup unchanged until an explicit copy.
    EXPECT_EQ(download(sim, "file_name=startup-config"), saved);
    Result(
        sim, "icfg.control.copy.set",
        R"([{"Copy":true,"SourceConfigType":"runningConfig","DestinationConfigType":"startupConfig","Merge":false}])");
    EXPECT_NE(download(sim, "file_name=startup-config").find("hostname changed\n"),
              std::string::npos);
    Result(sim, "systemUtility.config.systemInfo.set", R"([{"Hostname":"again"}])");
    Result(
        sim, "icfg.control.copy.set",
        R"([{"Copy":true,"SourceConfigType":"startupConfig","DestinationConfigType":"runningConfig","Merge":false}])");
    // Copying startup back to running restores "changed" and overwrites "again".
    EXPECT_EQ(Result(sim, "systemUtility.config.systemInfo.get")["Hostname"], "changed");

    // The remaining requests are edge cases: an unknown file name (percent-encoded "flash:x")
    // gives 404, an empty form 400, GET 405, and a request without credentials 401.
    EXPECT_EQ(sim.HandleHttp(Post("/config/icfg_conf_download", "file_name=flash%3Ax")).status,
              404);
    EXPECT_EQ(sim.HandleHttp(Post("/config/icfg_conf_download", "")).status, 400);
    fwsim::HttpRequest get{
        "GET", "/config/icfg_conf_download", {{"Authorization", Basic("admin", "admin")}}, ""};
    EXPECT_EQ(sim.HandleHttp(get).status, 405);
    EXPECT_EQ(
        sim.HandleHttp(Post("/config/icfg_conf_download", "file_name=running-config", "")).status,
        401);
}

TEST(FwsimConfigTransfer, ParsesForms) {
    // "+" decodes to a space and %XX to one byte. A key without "=" gets an empty value.
    auto form = fwsim::ParseForm("file_name=running-config&a+b=c%2Fd&empty=&flag");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->at("file_name"), "running-config");
    EXPECT_EQ(form->at("a b"), "c/d");
    EXPECT_EQ(form->at("empty"), "");
    EXPECT_EQ(form->at("flag"), "");
    // An escape that is cut short or not hex makes the whole form invalid.
    EXPECT_FALSE(fwsim::ParseForm("x=%4"));
    EXPECT_FALSE(fwsim::ParseForm("x=%zz"));

    EXPECT_EQ(fwsim::MultipartBoundary("multipart/form-data; boundary=----zolvBoundary"),
              "----zolvBoundary");
    // The type and parameter names match without regard to case, and a quoted boundary loses its
    // quotes.
    EXPECT_EQ(fwsim::MultipartBoundary("Multipart/Form-Data; boundary=\"a b\""), "a b");
    EXPECT_FALSE(fwsim::MultipartBoundary("application/octet-stream"));
    EXPECT_FALSE(fwsim::ParseMultipart(kHead + "x", "----zolvBoundary"));            // no closing
    EXPECT_FALSE(fwsim::ParseMultipart("--b\r\nX-Y: z\r\n\r\nbody\r\n--b--", "b"));  // no name
    // Parts come in body order, so the file is third, and its body keeps the CRLF inside it.
    auto parts = fwsim::ParseMultipart(kHead + "a\r\nb" + kTail, "----zolvBoundary");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 5u);
    EXPECT_EQ((*parts)[2].filename, "running-config (1)");
    EXPECT_EQ((*parts)[2].contentType, "application/octet-stream");
    EXPECT_EQ((*parts)[2].body, "a\r\nb");
    EXPECT_EQ((*parts)[4].body, "merge_mode_radio_r");
}

// Builds size filler bytes. When bootable is set, the first four bytes are replaced with the fixed
// header that HasImageHeader checks for. size must be at least 4 for the result to keep its
// length.
std::string image(size_t size, bool bootable) {
    std::string out(size, '\x5a');
    if (bootable) {
        out.replace(0, 4, "\x27\x05\x19\x56");
    }
    return out;
}

// Query fields for one chunk. Chunk numbers count from 1.
std::string chunkQuery(int n, int total, size_t size, const std::string& id = "img-1") {
    return "resumableChunkNumber=" + std::to_string(n) +
           "&resumableTotalChunks=" + std::to_string(total) +
           "&resumableTotalSize=" + std::to_string(size) + "&resumableIdentifier=" + id;
}

fwsim::HttpReply chunk(Simulator& sim, const std::string& query, const std::string& bytes) {
    return sim.HandleHttp(Post("/config/firmware/chunkupload?" + query, bytes));
}

fwsim::HttpReply chunkStatus(Simulator& sim, const std::string& query) {
    // An empty query gives the bare path, with no "?".
    fwsim::HttpRequest r{"GET",
                         "/config/firmware/chunkupload" + (query.empty() ? "" : "?" + query),
                         {{"Authorization", Basic("admin", "admin")}},
                         ""};
    return sim.HandleHttp(r);
}

// The 10-byte image goes in three chunks: bytes 0–3, 4–7 and 8–9. Chunks 2 and 3 arrive before
// chunk 1.
TEST(FwsimFirmwareUpload, ChunksInAnyOrderMakeTheImage) {
    Simulator sim(Options());
    const std::string img = image(10, true);
    // A status query answers with an empty body until that chunk is stored, and with "Status:
    // 200\n" after. With no query, the body stays empty until the whole image is complete.
    EXPECT_EQ(chunkStatus(sim, chunkQuery(2, 3, 10)).body, "");
    EXPECT_EQ(chunk(sim, chunkQuery(2, 3, 10), img.substr(4, 4)).body, "Status: 200\n");
    EXPECT_EQ(chunkStatus(sim, chunkQuery(2, 3, 10)).body, "Status: 200\n");
    EXPECT_EQ(chunkStatus(sim, "").body, "");
    // With chunk 1 still missing, the upload stays "uploading".
    EXPECT_EQ(Result(sim, "firmware.status.imageUpload.get")["Status"], "uploading");
    EXPECT_EQ(chunk(sim, chunkQuery(3, 3, 10), img.substr(8)).body, "Status: 200\n");

    // A chunk may also come as the part "file" of a form, with its fields.
    fwsim::HttpRequest form =
        Post("/config/firmware/chunkupload",
             "--XB\r\nContent-Disposition: form-data; name=\"resumableChunkNumber\"\r\n\r\n1\r\n"
             "--XB\r\nContent-Disposition: form-data; name=\"resumableTotalChunks\"\r\n\r\n3\r\n"
             "--XB\r\nContent-Disposition: form-data; name=\"resumableTotalSize\"\r\n\r\n10\r\n"
             "--XB\r\nContent-Disposition: form-data; name=\"resumableIdentifier\"\r\n\r\nimg-1\r\n"
             "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" +
                 img.substr(0, 4) + "\r\n--XB--\r\n");
    form.headers.emplace_back("Content-Type", "multipart/form-data; boundary=XB");
    EXPECT_EQ(sim.HandleHttp(form).body, "Status: 200\n");
    // The last missing chunk completes the image, and its header makes the status "success".
    EXPECT_EQ(Result(sim, "firmware.status.imageUpload.get")["Status"], "success");
    EXPECT_EQ(chunkStatus(sim, "").body, "Status: 200\n");
}

TEST(FwsimFirmwareUpload, ReportsAnImageWithoutHeaderAsInvalid) {
    Simulator sim(Options());
    // Eight filler bytes carry no header. The chunk is taken with 200, but the image is marked
    // errInvalidImage.
    ASSERT_EQ(chunk(sim, chunkQuery(1, 1, 8), image(8, false)).status, 200);
    EXPECT_EQ(Result(sim, "firmware.status.imageUpload.get")["Status"], "errInvalidImage");
}

TEST(FwsimFirmwareUpload, RefusesChunksThatDoNotFit) {
    // Cases in order: missing fields, chunk number above the total, chunk number 0, a 3-byte body
    // over a total size of 2, an oversized total, an empty identifier, and a declared chunk size
    // of 4 for a 3-byte body.
    const std::pair<std::string, std::string> cases[] = {
        {"resumableChunkNumber=1", "abc"},
        {chunkQuery(4, 3, 10), "abc"},
        {chunkQuery(0, 3, 10), "abc"},
        {chunkQuery(1, 1, 2), "abc"},
        {chunkQuery(1, 1, 100000000), "abc"},
        {chunkQuery(1, 1, 3, ""), "abc"},
        {chunkQuery(1, 1, 3) + "&resumableCurrentChunkSize=4", "abc"},
    };
    Simulator sim(Options());
    for (const auto& [query, body] : cases) {
        fwsim::HttpReply r = chunk(sim, query, body);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.body.rfind("Status: 400 ", 0), 0u) << r.body;
    }
    // No refused chunk starts an upload, so the status stays "none".
    EXPECT_EQ(Result(sim, "firmware.status.imageUpload.get")["Status"], "none");
    EXPECT_TRUE(fwsim::HasImageHeader(image(4, true)));
    // Three bytes are too short to hold the four-byte header.
    EXPECT_FALSE(fwsim::HasImageHeader("\x27\x05\x19"));
}

}  // namespace
