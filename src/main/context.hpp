// The per-request context of the service: the web layer's context plus the
// shared firmware client and the configuration saver.
#pragma once

#include "vtssjrpc/vtssjrpc.hpp"
#include "web/web.hpp"

namespace cfgmgr {
class ConfigManager;
}

namespace mivra {

struct MivraContext {
    web::Context& context;
    vtssjrpc::ClientPtr rpcc;
    cfgmgr::ConfigManager* cfgmgr;

    // The MivraContext the request-context middleware attached to ctx.
    static MivraContext& Of(web::Context& ctx);
};

// Attaches a MivraContext to every request.
web::Middleware RequestContext(vtssjrpc::ClientPtr rpcc, cfgmgr::ConfigManager* cfgmgr);

// Answers 400 with an error rendered as JSON: an error that carries only a
// message renders as {}.
void AnswerBadRequest(web::Context& ctx);

}  // namespace mivra
