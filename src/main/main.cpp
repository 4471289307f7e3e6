// mivra-web: web management back end of the switch.
#include "qlog/qlog.hpp"
#include "utils/settings.hpp"
#include "vtssjrpc/vtssjrpc.hpp"

int main() {
    utils::Settings& settings = utils::ProcessSettings();
    settings.Load();
    (void)qlog::Open(settings.LogFn);
    const utils::Secrets& secrets = utils::DeploymentSecrets();
    if (!secrets.problem.empty()) {
        qlog::Println("secrets:", secrets.problem);
    }
    if (secrets.tokenKeyGenerated) {
        qlog::Println("no token signing key configured, using a random key for this run");
    }
    vtssjrpc::ClientPtr rpcc = vtssjrpc::NewClient(settings.HTTPVtssDest);
    qlog::Println("mivra-web started, firmware at", vtssjrpc::RedactURL(settings.HTTPVtssDest));
    qlog::Close();
    return 0;
}
