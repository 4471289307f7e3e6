// Small device endpoints: the host name, the /cgi-bin/ redirect and the
// switch that turns the device's HTTPS and SSH services on or off.
#pragma once

#include "utils/result.hpp"
#include "web/web.hpp"

namespace mivra {

utils::Status hostnameHandler(web::Context& ctx);
utils::Status cgiBinHandler(web::Context& ctx);
utils::Status webpageHandler(web::Context& ctx);

}  // namespace mivra
