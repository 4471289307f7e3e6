// mivra-web: web management back end of the switch. The start sequence,
// top to bottom.
#include <cstdio>
#include <thread>

#include "cfgmgr/cfgmgr.hpp"
#include "data/static_handler.hpp"
#include "efmods/efmods.hpp"
#include "main/context.hpp"
#include "main/device.hpp"
#include "main/gateway.hpp"
#include "main/listeners.hpp"
#include "main/login.hpp"
#include "main/transfer.hpp"
#include "qlog/qlog.hpp"
#include "utils/settings.hpp"
#include "vtssjrpc/vtssjrpc.hpp"
#include "web/middleware.hpp"
#include "web/web.hpp"

namespace {

void logSecretsState() {
    const utils::Secrets& secrets = utils::DeploymentSecrets();
    if (!secrets.problem.empty()) {
        qlog::Println("secrets:", secrets.problem);
    }
    if (secrets.tokenKeyGenerated) {
        qlog::Println("no token signing key configured, using a random key for this run");
    }
}

void frameworkLog(const std::string& line) {
    qlog::Println(line);
}

}  // namespace

int main(int argc, char** argv) {
    // Program load: the module registry exists already; the options decide
    // whether the service starts at all.
    efmods::OptionsOutcome options = efmods::ParseOptions(argc, argv);
    // Help and parse errors end here, before settings, logging or any listener start.
    if (options.exit) {
        std::fputs(options.message.c_str(), options.status == 0 ? stdout : stderr);
        return options.status;
    }

    // The count is two, one Done per listener that declines to serve; a serving listener never
    // counts down, so main returns only when both have declined.
    mivra::WaitGroup wg(2);
    utils::Settings& settings = utils::ProcessSettings();
    settings.Load();
    web::App app;
    app.SetLogger(frameworkLog);
    app.SetDefaultBodyLimit(settings.BodyLimit);
    if (!qlog::Open(settings.LogFn)) {
        std::printf("mivra-web starting, log on standard error\n");
    }
    logSecretsState();
    app.Use(web::CORS());
    app.Use(web::Recover(frameworkLog));

    vtssjrpc::ClientPtr rpcc = vtssjrpc::NewClient(settings.HTTPVtssDest);
    // The saver lives on main's stack for the whole process, and every request context captures
    // its address.
    cfgmgr::ConfigManager saver(rpcc, std::chrono::seconds(5));
    saver.servicethread();
    app.Use(mivra::RequestContext(rpcc, &saver));
    mivra::setupRPCRoutes(app);

    // Modules are initialised after the RPC routes are registered and before the listeners start,
    // so they have the shared client before the first call arrives.
    efmods::Init(rpcc);
    efmods::ConfigLoad();

    app.Add("GET", "/stats", mivra::statsHandler);
    app.Add("GET", "/hostname", mivra::hostnameHandler);
    app.Add("GET", "/cgi-bin/", mivra::cgiBinHandler);

    app.Add("GET", "/*", data::StaticHandler());
    app.Add("POST", "/upload", mivra::upload, {.bodyLimit = settings.UploadLimit});
    app.Add("POST", "/memtest", mivra::upload_memrepo);

    // Authentication is installed once the RPC, static and upload routes exist; authSkipper then
    // decides per route pattern which routes need credentials.
    app.Use(mivra::AuthMiddleware());
    app.Add("POST", "/login", mivra::loginHandler);
    app.Add("GET", "/islogin", mivra::isloginHandler);
    app.Add("POST", "/logout", mivra::logoutHandler);
    app.Add("GET", "/webpage", mivra::webpageHandler);

    // The threads are detached and take app and wg by reference; both live until main returns.
    std::thread(mivra::httpListener, std::ref(app), std::ref(wg)).detach();
    std::thread(mivra::httpsListener, std::ref(app), std::ref(wg)).detach();
    wg.Wait();
    qlog::Close();
    return 0;
}
