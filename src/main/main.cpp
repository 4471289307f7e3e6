// mivra-web: web management back end of the switch.
#include <cstdio>
#include <cstring>

#include "qlog/qlog.hpp"
#include "utils/settings.hpp"
#include "vtssjrpc/vtssjrpc.hpp"

int main(int argc, char** argv) {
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
    if (argc > 2 && std::strcmp(argv[1], "--call") == 0) {
        if (!rpcc) {
            std::fprintf(stderr, "no firmware client\n");
            return 1;
        }
        auto result = rpcc->RawCall(argv[2], argc > 3 ? argv[3] : "[]");
        if (!result) {
            std::fprintf(stderr, "%s failed: %s\n", argv[2], result.error().message.c_str());
            return 1;
        }
        std::printf("%s\n", result->c_str());
    }
    qlog::Close();
    return 0;
}
