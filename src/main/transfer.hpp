// Configuration and firmware transfer: relayed to the firmware's own HTTP
// endpoints on the loopback interface; plus a plain upload into /tmp/ and
// the memory test report.
#pragma once

#include <cstdint>
#include <string>

#include "utils/result.hpp"
#include "web/web.hpp"

namespace mivra {

utils::Status icfgDownloadhandler(web::Context& ctx);
utils::Status icfgUploadhandler(web::Context& ctx);
utils::Status fwUpgradehandler(web::Context& ctx);
utils::Status fwUpgradeStatushandler(web::Context& ctx);
utils::Status upload(web::Context& ctx);
utils::Status upload_memrepo(web::Context& ctx);

// The multipart body the firmware's configuration upload expects around
// the file's bytes.
std::string icfgUploadBody(const std::string& file);

// Registers the four firmware-relay routes (configuration and firmware).
void setupTransferRoutes(web::App& app, uint64_t uploadLimit);

}  // namespace mivra
