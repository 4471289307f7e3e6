/*
 * Serves the host name from the firmware's system info, redirects /cgi-bin/ to the root, and
 * switches the HTTPS interface and then SSH after checking a caller-supplied MAC against the
 * board's. Each handler opens its own firmware client instead of using the request's shared one.
 * The host name answers 400 on failure, while webpageHandler answers every outcome, failures
 * included, with status 200 and a small result object.
 */
#include "main/device.hpp"

#include "main/context.hpp"
#include "qlog/qlog.hpp"
#include "utils/rawjson.hpp"
#include "utils/settings.hpp"
#include "vtssjrpc/vtssjrpc.hpp"

namespace mivra {
namespace {

struct SystemInfo {
    std::string Contact;
    std::string Location;
    std::string Hostname;
};

// Absent keys become empty strings instead of failing the bind, so a partial firmware answer still
// binds.
void from_json(const nlohmann::json& j, SystemInfo& s) {
    s.Contact = j.value("Contact", "");
    s.Location = j.value("Location", "");
    s.Hostname = j.value("Hostname", "");
}

struct BoardInfo {
    std::string BoardMacAddress;
};

void from_json(const nlohmann::json& j, BoardInfo& b) {
    b.BoardMacAddress = j.value("BoardMacAddress", "");
}

constexpr const char* kOK = "{ \"result\": \"OK\" }";
constexpr const char* kError = "{ \"result\": \"ERROR\" }";
constexpr const char* kWrongMAC = "{ \"result\": \"WRONG MAC\" }";

// Handlers that open their own firmware connection use the built-in
// endpoint with the internal credentials, whatever VTSSAPI_ENDPOINT says.
vtssjrpc::ClientPtr internalClient() {
    return vtssjrpc::NewClient(utils::DefaultSettings().HTTPVtssDest);
}

template <class T>
utils::Status bindFromFirmware(const char* method, T& out) {
    auto client = internalClient();
    if (!client) {
        return vtssjrpc::NoClientError();
    }
    return client->Bind(method, out);
}

// enable is spliced unquoted into the JSON, so it must be exactly true or false; a failure is only
// logged and never reaches the caller.
void sshControl(vtssjrpc::RPCClient& client, const std::string& enable) {
    auto result = client.RawCall("ssh.config.global.set", "[{\"AdminState\":" + enable + "}]");
    if (!result) {
        qlog::Println("Error: ssh control fail, err=", result.error());
    }
}

}  // namespace

utils::Status hostnameHandler(web::Context& ctx) {
    SystemInfo info;
    if (auto st = bindFromFirmware("systemUtility.config.systemInfo.get", info); !st) {
        qlog::Println("Error: Get /hostname Bind err=", st.error());
        AnswerBadRequest(ctx);
        return {};
    }
    ctx.JSON(200, utils::rawjson::Quote(info.Hostname));
    return {};
}

utils::Status cgiBinHandler(web::Context& ctx) {
    ctx.Redirect(301, "/");
    return {};
}

utils::Status webpageHandler(web::Context& ctx) {
    const std::string enable = ctx.QueryParam("enable");
    if (enable != "true" && enable != "false") {
        ctx.String(200, kError);
        return {};
    }
    auto client = internalClient();
    BoardInfo board;
    utils::Status bound = client ? client->Bind("systemUtility.status.boardinfo.get", board)
                                 : utils::Status(vtssjrpc::NoClientError());
    if (!bound) {
        qlog::Println("Error: Get /webpage Bind err=", bound.error());
        ctx.String(200, kError);
        return {};
    }
    // The MAC must equal the board's string exactly, case and separators included.
    if (ctx.QueryParam("mac") != board.BoardMacAddress) {
        ctx.String(200, kWrongMAC);
        return {};
    }
    // HTTPS is switched first; SSH follows only if that succeeded, and an SSH failure still
    // answers OK.
    auto set = client->RawCall("https.config.global.set", "[{\"InterfaceEnable\":" + enable + "}]");
    if (!set) {
        qlog::Println("Error: Get /webpage RewCall err=", set.error());
        ctx.String(200, kError);
        return {};
    }
    sshControl(*client, enable);
    ctx.String(200, kOK);
    return {};
}

}  // namespace mivra
