#include "efmods/efopts.hpp"

#include <CLI/CLI.hpp>
#include <sstream>
#include <vector>

#include "efmods/efmain.hpp"

namespace efmods {
namespace {

ModuleOptions& options() {
    static auto* o = new ModuleOptions();
    return *o;
}

void addTextOption(CLI::App& app, const char* names, std::string& dest, const char* help) {
    app.add_option(names, dest, help)
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

OptionsOutcome ParseOptions(int argc, char** argv) {
    // Building the registry here stops a broken module list before anything
    // else starts.
    (void)Modules();

    ModuleOptions parsed;
    CLI::App app{"Web management back end of the switch.", "mivra-web"};
    addTextOption(app, "-i,--interface", parsed.BroadcastInterface,
                  "network interface for broadcasts and discoveries");
    addTextOption(app, "-b,--bcast", parsed.BroadcastIP,
                  "IPv4 broadcast address for Wake-on-LAN packets");
    std::vector<std::string> ignored;
    app.add_option("args", ignored)->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        app.exit(e, out, err);
        // Help ends the process with a failure status as well: the service
        // did not start.
        return OptionsOutcome{true, 1, out.str() + err.str()};
    }
    options() = parsed;
    Basics().netif = parsed.BroadcastInterface;
    return OptionsOutcome{};
}

const ModuleOptions& Options() {
    return options();
}

const std::string& BroadcastIP() {
    return options().BroadcastIP;
}

}  // namespace efmods
