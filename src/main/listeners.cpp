/*
 * Runs one blocking server per listener thread. Each thread decides from the HTTPS flags whether
 * to serve at all, and a thread that declines counts the shared WaitGroup down, so main returns
 * only once both have declined. Serving never returns: a failed listen or any end of Run logs
 * FATAL and exits.
 */
#include "main/listeners.hpp"

#include <unistd.h>

#include "efmods/efmods.hpp"
#include "utils/settings.hpp"
#include "web/server.hpp"

namespace mivra {
namespace {

[[noreturn]] void fatal(const web::App& app, const utils::Error& err) {
    app.GetLogger()("FATAL " + err.message);
    ::_exit(1);
}

void serve(web::App& app, web::Server& server, const utils::Status& listening) {
    if (!listening) {
        fatal(app, listening.error());
    }
    utils::Status ended = server.Run();
    fatal(app, ended ? utils::Fail("server stopped") : ended.error());
}

}  // namespace

void WaitGroup::Done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) {
        cv_.notify_all();
    }
}

void WaitGroup::Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
}

void httpListener(web::App& app, WaitGroup& wg) {
    efmods::HTTPSConf conf = efmods::GetHTTPSConf();
    // Plain HTTP is skipped only when HTTPS is both enabled and forced.
    if (conf.enabled && conf.forced) {
        wg.Done();
        return;
    }
    web::Server server(app);
    serve(app, server, server.Listen(utils::ProcessSettings().HTTPListenOn));
}

void httpsListener(web::App& app, WaitGroup& wg) {
    efmods::HTTPSConf conf = efmods::GetHTTPSConf();
    if (!conf.enabled) {
        wg.Done();
        return;
    }
    const utils::Settings& s = utils::ProcessSettings();
    web::Server server(app);
    serve(app, server, server.ListenTLS(s.HTTPSListenOn, s.HTTPSCert, s.HTTPSKey));
}

}  // namespace mivra
