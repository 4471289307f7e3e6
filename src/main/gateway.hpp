// The JSON-RPC gateway: each call is answered by an extension module or
// forwarded to the firmware; module answers go out in the response envelope.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"
#include "web/web.hpp"

namespace mivra {

// Process-wide call counters; each increase is atomic.
struct RPCCallStats {
    std::atomic<int32_t> Total{0};
    std::atomic<int32_t> Extra{0};
    std::atomic<int32_t> Internal{0};
    std::atomic<int32_t> Outside{0};
    std::atomic<int32_t> Error{0};

    std::string ToJSON() const;
};

RPCCallStats& CallStats();

// POST /api/service, /api/v1/service, /json_rpc, the transfer routes and
// GET /api/:apinm, with the body limits of the settings.
void setupRPCRoutes(web::App& app);

utils::Status apihandler(web::Context& ctx);

// GET /stats.
utils::Status statsHandler(web::Context& ctx);

// True for methods that change the configuration: ending in ".set", at
// least 4 characters, and not the saver's own copy request.
bool isConfigSet(std::string_view method);

// The envelope {"id","error_code","error","result"} for a module answer.
std::string wrapResponse(uint32_t id, std::string_view answer,
                         const std::optional<utils::Error>& error);

// Re-wraps the image upload status so that an invalid image shows as -252.
std::string assignErrorCode(std::string_view method, const std::string& answer);

}  // namespace mivra
