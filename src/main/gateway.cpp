/*
 * Routes each JSON-RPC body: apihandler reads and decodes it, sends methods an extension module
 * claims to answerFromModule, and forwards all others, body unchanged, to the firmware through the
 * request's shared client. Configuration-changing methods restart the saver and ask for a save; on
 * the firmware path this happens only after the firmware answered. Module answers are wrapped into
 * the envelope here, and firmware answers pass through except the image upload status. Shared
 * atomic counters track the calls.
 */
#include "main/gateway.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "cfgmgr/cfgmgr.hpp"
#include "efmods/efmods.hpp"
#include "main/context.hpp"
#include "main/login.hpp"
#include "main/transfer.hpp"
#include "qlog/qlog.hpp"
#include "utils/rawjson.hpp"
#include "utils/settings.hpp"
#include "vtssjrpc/vtssjrpc.hpp"

namespace mivra {
namespace {

namespace rawjson = utils::rawjson;

constexpr std::string_view kHTTPSConfigSet = "plorutil.https.config.set";

// Module errors on these two are part of the envelope, not a 400.
bool isLiveUpdateMethod(std::string_view method) {
    return method == "plorutil.live.update.get" || method == "plorutil.live.update.start";
}

// The listeners read the HTTPS setting only at start, so a change ends the
// process; the settings save started by the same call is done by then.
void exitAfterHTTPSChange() {
    // Detached so the response can still go out during the three-second wait; _exit then ends the
    // process without running static destructors or atexit handlers.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // The new setting must be on disk before the process ends.
        efmods::ConfigSaveWait();
        qlog::Println("https setting changed, exiting to restart");
        ::_exit(1);
    }).detach();
}

void restartSaverAndSave(MivraContext& mc) {
    // cfgmgr may be null in a context built without a saver; the save request is made regardless.
    if (mc.cfgmgr != nullptr) {
        mc.cfgmgr->Restart();
    }
    efmods::ConfigSave();
}

utils::Status badRequest(web::Context& ctx, const utils::Error& err) {
    qlog::Println(err.message);
    AnswerBadRequest(ctx);
    return {};
}

utils::Status answerFromModule(web::Context& ctx, MivraContext& mc,
                               const vtssjrpc::RPCRequest& req) {
    CallStats().Extra++;
    // The module runs before the save is triggered, and the save happens even when the module
    // answered an error.
    efmods::ModuleAnswer answer = efmods::Handle(req);
    if (isConfigSet(req.Method)) {
        restartSaverAndSave(mc);
        if (req.Method == kHTTPSConfigSet) {
            exitAfterHTTPSChange();
        }
    }
    // Example: an error from plorutil.live.update.get goes out as 200 with the envelope's
    // error_code and message, while the same error from any other module method becomes 400 {}.
    if (answer.error && !isLiveUpdateMethod(req.Method)) {
        return badRequest(ctx, *answer.error);
    }
    ctx.JSON(200, wrapResponse(req.Id, answer.result, answer.error));
    return {};
}

utils::Status forwardToFirmware(web::Context& ctx, MivraContext& mc,
                                const vtssjrpc::RPCRequest& req, const std::string& body) {
    CallStats().Internal++;
    if (!mc.rpcc) {
        return badRequest(ctx, vtssjrpc::NoClientError());
    }
    auto answer = mc.rpcc->Forward(body);
    if (!answer) {
        return badRequest(ctx, answer.error());
    }
    if (isConfigSet(req.Method)) {
        if (req.Method == "users.config.global.set") {
            // Cached passwords may no longer be the firmware's.
            Credentials().Clear();
        }
        restartSaverAndSave(mc);
    }
    ctx.JSON(200, assignErrorCode(req.Method, *answer));
    return {};
}

utils::Status directCall(web::Context& ctx) {
    CallStats().Total++;
    MivraContext& mc = MivraContext::Of(ctx);
    if (!mc.rpcc) {
        AnswerBadRequest(ctx);
        return {};
    }
    // The path segment is the method name, always called with empty parameters; the raw result is
    // sent back as the JSON body.
    auto result = mc.rpcc->Call(ctx.Param("apinm"), nlohmann::json::array());
    if (!result) {
        AnswerBadRequest(ctx);
        return {};
    }
    CallStats().Internal++;
    ctx.JSON(200, std::move(*result));
    return {};
}

// A module signals its own negative code by answering it as the result.
int moduleErrorCode(std::string_view answer) {
    // Example: answer "-7" gives -7; "7", "-7x", an empty answer or an out-of-range number gives
    // -102.
    int code = 0;
    auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), code);
    if (ec == std::errc() && end == answer.data() + answer.size() && code < 0) {
        return code;
    }
    return -102;
}

}  // namespace

std::string RPCCallStats::ToJSON() const {
    return "{\"total\":" + std::to_string(Total.load()) +
           ",\"extra\":" + std::to_string(Extra.load()) +
           ",\"internal\":" + std::to_string(Internal.load()) +
           ",\"outside\":" + std::to_string(Outside.load()) +
           ",\"error\":" + std::to_string(Error.load()) + "}";
}

RPCCallStats& CallStats() {
    static RPCCallStats stats;
    return stats;
}

bool isConfigSet(std::string_view method) {
    // Example: "ports.config.set" and ".set" count; "icfg.control.copy.set" and "ports.status.get"
    // do not.
    return method != "icfg.control.copy.set" && method.size() >= 4 && method.ends_with(".set");
}

std::string wrapResponse(uint32_t id, std::string_view answer,
                         const std::optional<utils::Error>& error) {
    // Example: id 5, answer [1], no error gives
    // {"id":5,"error_code":200,"error":null,"result":[1]}; answer is inserted raw, so it must
    // already be JSON. With an error, answer "-3" gives error_code -3 and result null.
    std::string out = "{\"id\":" + std::to_string(id) + ",\"error_code\":";
    if (!error) {
        out += "200,\"error\":null,\"result\":";
        out.append(answer);
    } else {
        out += std::to_string(moduleErrorCode(answer)) + ",\"error\":";
        out += rawjson::Quote(error->message) + ",\"result\":null";
    }
    return out + "}";
}

std::string assignErrorCode(std::string_view method, const std::string& answer) {
    if (method != "firmware.status.imageUpload.get") {
        return answer;
    }
    // Anything that does not decode, or lacks a string Status, passes through unchanged.
    auto resp = vtssjrpc::DecodeResponse(answer);
    if (!resp || resp->Result.empty()) {
        return answer;
    }
    auto result = nlohmann::json::parse(resp->Result, nullptr, false);
    if (!result.is_object() || !result.contains("Status") || !result["Status"].is_string()) {
        return answer;
    }
    // Only errInvalidImage becomes -252; every other status is 200. The result is compacted, and
    // the firmware's error is kept quoted or set to null.
    int code = result["Status"] == "errInvalidImage" ? -252 : 200;
    std::string error = resp->Error.empty() ? "null" : rawjson::Quote(resp->Error);
    return "{\"id\":" + std::to_string(resp->Id) + ",\"error_code\":" + std::to_string(code) +
           ",\"error\":" + error + ",\"result\":" + rawjson::Compact(resp->Result) + "}";
}

utils::Status apihandler(web::Context& ctx) {
    CallStats().Total++;
    // A body over the route's limit keeps its 413 error for the framework to answer; other read
    // failures become 400 {}.
    auto body = ctx.Body();
    if (!body) {
        CallStats().Error++;
        qlog::Println(body.error().message);
        if (body.error().status == 413) {
            return body.error();
        }
        AnswerBadRequest(ctx);
        return {};
    }
    auto req = vtssjrpc::DecodeRequest(*body);
    if (!req) {
        CallStats().Error++;
        qlog::Println(req.error().message);
        ctx.JSON(400, "\"Malform RPC\"");
        return {};
    }
    MivraContext& mc = MivraContext::Of(ctx);
    if (efmods::HasMethod(req->Method)) {
        return answerFromModule(ctx, mc, *req);
    }
    return forwardToFirmware(ctx, mc, *req, *body);
}

utils::Status statsHandler(web::Context& ctx) {
    ctx.JSON(200, CallStats().ToJSON());
    return {};
}

void setupRPCRoutes(web::App& app) {
    const utils::Settings& settings = utils::ProcessSettings();
    // The same body limit applies to all three RPC paths; uploads get their own limit through the
    // transfer routes.
    web::RouteOptions rpc{.bodyLimit = settings.BodyLimit};
    app.Add("POST", "/api/service", apihandler, rpc);
    app.Add("POST", "/api/v1/service", apihandler, rpc);
    app.Add("POST", "/json_rpc", apihandler, rpc);
    setupTransferRoutes(app, settings.UploadLimit);
    app.Add("GET", "/api/:apinm", directCall);
}

}  // namespace mivra
