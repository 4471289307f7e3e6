/*
 * HTTP handlers that move configuration files and firmware images between the browser and the
 * switch firmware's own HTTP service on localhost port 9080, plus a plain file upload into /tmp/
 * and a download of the memory test report. Configuration requests are relayed as form bodies
 * through relayForm, and the endpoint's answer is passed back unchanged. Firmware requests forward
 * the body, raw query and incoming headers, and their answers are reduced to a JSON envelope by
 * answerEnvelope. Each relay creates a fresh client carrying the api password from
 * DeploymentSecrets.
 */
#include "main/transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "main/context.hpp"
#include "main/gateway.hpp"
#include "qlog/qlog.hpp"
#include "utils/fdio.hpp"
#include "utils/paths.hpp"
#include "utils/settings.hpp"
#include "vtssjrpc/vtssjrpc.hpp"

namespace mivra {
namespace {

// Multipart parts that precede the file bytes: the target file name, a merge flag and the header
// of the source_file part; kUploadTail closes that part, adds the radio-button fields and ends
// with the closing boundary.
constexpr const char* kUploadHead =
    "------zolvBoundary\r\nContent-Disposition: form-data; name=\"file_name\"\r\n\r\n"
    "running-config\r\n------zolvBoundary\r\nContent-Disposition: form-data; "
    "name=\"merge\"\r\n\r\nfalse\r\n------zolvBoundary\r\nContent-Disposition: form-data; "
    "name=\"source_file\"; filename=\"running-config (1)\"\r\nContent-Type: "
    "application/octet-stream\r\n\r\n";
constexpr const char* kUploadTail =
    "\r\n------zolvBoundary\r\nContent-Disposition: form-data; "
    "name=\"file_name_radio\"\r\n\r\nrunning-config\r\n------zolvBoundary\r\n"
    "Content-Disposition: form-data; name=\"merge_mode_radio\"\r\n\r\n"
    "merge_mode_radio_r\r\n------zolvBoundary--";

// Each transfer opens a client of its own for the firmware endpoint, with
// the internal credentials.
vtssjrpc::ClientPtr endpointClient(const std::string& path) {
    // The user part of the credential is fixed as api.
    return vtssjrpc::NewRPCClient("http://localhost:9080" + path,
                                  std::string("api:") + utils::DeploymentSecrets().apiPassword);
}

// Forwards the body unchanged and returns the endpoint's answer as JSON with status 200. On a
// relay failure the error is logged and a 400 written; the returned Status is still success
// because the answer has already been sent.
utils::Status relayForm(web::Context& ctx, const char* path, const std::string& body) {
    auto answer = endpointClient(path)->Forward(body);
    if (!answer) {
        qlog::Println(answer.error().message);
        AnswerBadRequest(ctx);
        return {};
    }
    ctx.Blob(200, web::kJSONContentType, std::move(*answer));
    return {};
}

// Firmware answers are compared after every CR and LF is removed, so Status: 200 followed by CRLF
// still matches.
std::string withoutLineEnds(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

// Copies every request header, duplicates included, in the order All yields them.
vtssjrpc::Headers incomingHeaders(const web::Context& ctx) {
    vtssjrpc::Headers headers;
    for (const auto& field : ctx.request().headers.All()) {
        headers.emplace_back(field.name, field.value);
    }
    return headers;
}

void answerEnvelope(web::Context& ctx, const std::string& result,
                    const std::optional<utils::Error>& error, int code) {
    // On error the envelope's result is the numeric code as text, for example -101; the HTTP
    // status is 200 either way.
    std::string answer = error ? std::to_string(code) : result;
    ctx.JSON(200, wrapResponse(1, answer, error));
}

// The final path component of a client's file name; nullopt for names that
// would not name a file in /tmp/.
std::optional<std::string> storedName(const std::string& clientName) {
    // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the whole name is kept:
    // a/b/c.txt gives c.txt, plain.txt stays plain.txt, and dir/ gives an empty base, which is
    // refused.
    std::string base = clientName.substr(clientName.rfind('/') + 1);
    if (base.empty() || base == "." || base == "..") {
        return std::nullopt;
    }
    return base;
}

utils::Status writeNew(const std::string& path, const std::string& content) {
    // Creates or truncates the file; O_NOFOLLOW makes open fail when the final component is a
    // symbolic link. The descriptor is closed before the write result is checked.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return utils::Fail("open " + path + ": " + std::strerror(errno));
    }
    utils::Status written = utils::WriteAll(fd, content);
    ::close(fd);
    if (!written) {
        return utils::Fail("write " + path + ": " + written.error().message);
    }
    return {};
}

struct BoardMAC {
    std::string BoardMacAddress;
};
// A missing BoardMacAddress leaves an empty string, which memtestPath then rejects.
void from_json(const nlohmann::json& j, BoardMAC& b) {
    b.BoardMacAddress = j.value("BoardMacAddress", "");
}

utils::Result<std::string> memtestPath() {
    auto client = vtssjrpc::NewClient(utils::DefaultSettings().HTTPVtssDest);
    if (!client) {
        return vtssjrpc::NoClientError();
    }
    BoardMAC board;
    if (auto st = client->Bind("systemUtility.status.boardinfo.get", board); !st) {
        return st.error();
    }
    // Joins the first six colon-separated fields of the MAC: 00:11:22:33:44:55 gives 001122334455.
    // Fewer than six fields, as in an empty address, fail; fields after the sixth are ignored.
    // start may equal the size so that an empty last field still counts.
    std::string joined;
    size_t fields = 0;
    size_t start = 0;
    const std::string& mac = board.BoardMacAddress;
    while (fields < 6 && start <= mac.size()) {
        size_t colon = mac.find(':', start);
        if (colon == std::string::npos) {
            colon = mac.size();
        }
        joined += mac.substr(start, colon - start);
        ++fields;
        start = colon + 1;
    }
    if (fields < 6) {
        return utils::Fail("invalid board MAC address " + mac);
    }
    return utils::DevicePath("/switch/memtest-" + joined + ".txt");
}

// Reads to end of file in 8 KiB pieces; on failure error receives a message naming the step and
// the path.
std::optional<std::string> readWhole(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (n < 0) {
        error = "read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::string icfgUploadBody(const std::string& file) {
    return kUploadHead + file + kUploadTail;
}

utils::Status icfgDownloadhandler(web::Context& ctx) {
    // A GET always asks for the running configuration; a POST relays its own body instead.
    std::string body = "file_name=running-config";
    if (ctx.request().method == "POST") {
        auto read = ctx.Body();
        if (!read) {
            qlog::Println(read.error().message);
            AnswerBadRequest(ctx);
            return {};
        }
        body = std::move(*read);
    }
    return relayForm(ctx, "/config/icfg_conf_download", body);
}

utils::Status icfgUploadhandler(web::Context& ctx) {
    auto read = ctx.Body();
    if (!read) {
        qlog::Println(read.error().message);
        AnswerBadRequest(ctx);
        return {};
    }
    return relayForm(ctx, "/config/icfg_conf_upload", icfgUploadBody(*read));
}

utils::Status fwUpgradehandler(web::Context& ctx) {
    auto body = ctx.Body();
    if (!body) {
        qlog::Println(body.error().message);
        // Codes in the envelope: -102 when the request body cannot be read, -101 when the relay
        // fails, -251 when the firmware answer is anything but Status: 200.
        answerEnvelope(ctx, "", body.error(), -102);
        return {};
    }
    auto answer = endpointClient("/config/firmware/chunkupload")
                      ->UpgradeFirmware(*body, ctx.request().rawQuery, incomingHeaders(ctx));
    if (!answer) {
        qlog::Println(answer.error().message);
        answerEnvelope(ctx, "", answer.error(), -101);
    } else if (withoutLineEnds(*answer) == "Status: 200") {
        answerEnvelope(ctx, "[]", std::nullopt, 200);
    } else {
        answerEnvelope(ctx, "", utils::Error{"Firmware upload fail"}, -251);
    }
    return {};
}

utils::Status fwUpgradeStatushandler(web::Context& ctx) {
    auto answer = endpointClient("/config/firmware/chunkupload")
                      ->UpgradeFirmwareStatus("", ctx.request().rawQuery, incomingHeaders(ctx));
    if (!answer) {
        qlog::Println(answer.error().message);
        answerEnvelope(ctx, "", answer.error(), -101);
        return {};
    }
    std::string text = withoutLineEnds(*answer);
    if (text == "Status: 200") {
        answerEnvelope(ctx, "\"success\"", std::nullopt, 200);
    } else if (text.empty()) {
        answerEnvelope(ctx, "\"ready\"", std::nullopt, 200);
    } else {
        answerEnvelope(ctx, "", utils::Error{"firmware upload fail"}, -251);
    }
    return {};
}

utils::Status upload(web::Context& ctx) {
    auto file = ctx.FormFile("file");
    if (!file) {
        return file.error();
    }
    // A name that reduces to nothing, . or .. fails before anything is written.
    auto name = storedName(file->filename);
    if (!name) {
        return utils::Fail("invalid upload file name");
    }
    // The file lands in the root-prefixed /tmp/ under its final path component, replacing any file
    // of that name.
    if (auto st = writeNew(utils::DevicePath("/tmp/" + *name), file->content); !st) {
        return st;
    }
    ctx.HTML(200, "");
    return {};
}

utils::Status upload_memrepo(web::Context& ctx) {
    // The report path is derived from the board MAC, so a failed firmware query fails the request
    // before any file is read.
    auto path = memtestPath();
    if (!path) {
        return path.error();
    }
    std::string error;
    auto text = readWhole(*path, error);
    if (!text) {
        qlog::Println("Error: Couldn't get memory test result, err=", error);
        return utils::Fail(error);
    }
    ctx.HTML(200, std::move(*text));
    return {};
}

void setupTransferRoutes(web::App& app, uint64_t uploadLimit) {
    // Only the POST routes get uploadLimit; the GET routes keep the default body limit.
    web::RouteOptions big{.bodyLimit = uploadLimit};
    app.Add("GET", "/config/icfg_conf_download", icfgDownloadhandler);
    app.Add("POST", "/config/icfg_conf_download", icfgDownloadhandler, big);
    app.Add("POST", "/config/icfg_conf_upload", icfgUploadhandler, big);
    app.Add("GET", "/firmware_upgrade", fwUpgradeStatushandler);
    app.Add("POST", "/firmware_upgrade", fwUpgradehandler, big);
}

}  // namespace mivra
