/*
 * The middleware stores a shared MivraContext in the context's extension slot and Of casts it
 * back, so Of needs that middleware to have run on the request.
 */
#include "main/context.hpp"

#include <memory>

namespace mivra {

MivraContext& MivraContext::Of(web::Context& ctx) {
    return *std::any_cast<std::shared_ptr<MivraContext>&>(ctx.Extension());
}

web::Middleware RequestContext(vtssjrpc::ClientPtr rpcc, cfgmgr::ConfigManager* cfgmgr) {
    return [rpcc, cfgmgr](web::Context& ctx, const web::Next& next) {
        ctx.Extension() = std::make_shared<MivraContext>(MivraContext{ctx, rpcc, cfgmgr});
        return next(ctx);
    };
}

void AnswerBadRequest(web::Context& ctx) {
    ctx.JSON(400, "{}");
}

}  // namespace mivra
