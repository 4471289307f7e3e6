// The module framework's command-line options, parsed once at start.
#pragma once

#include <string>

namespace efmods {

struct ModuleOptions {
    std::string BroadcastInterface = "vtss.vlan.1";  // -i, --interface
    std::string BroadcastIP = "255.255.255.255";     // -b, --bcast
};

// What main does after parsing: go on, or print message and end with status.
struct OptionsOutcome {
    bool exit = false;
    int status = 0;
    std::string message;
};

// Parses the arguments after the program name into Options() and, on
// success, sets Basics().netif. Help (-h, --help), an unknown option or an
// option without its value ask main to print the message and end with a
// non-zero status. Arguments that are not options are ignored.
OptionsOutcome ParseOptions(int argc, char** argv);

const ModuleOptions& Options();

// Where Wake-on-LAN packets go.
const std::string& BroadcastIP();

}  // namespace efmods
