/*
 * Checks the command-line parser against a table of argument lists. Each case compares the
 * outcome's exit flag, status and message, and the interface and broadcast address the parser
 * leaves in the process-wide settings. Before every case a known state is parsed, so a refusal or
 * a help request can be shown to keep the earlier values. A second test requires the help text to
 * name both options and their defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efmods/efmods.hpp"

namespace {

// Builds argv the way main receives it: a program name in front and a null pointer at the end. The
// pointers point into args, which outlives the call. argc leaves out the null, so
// parse({"-i","eth0"}) passes argc 3.
efmods::OptionsOutcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "mivra-web");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return efmods::ParseOptions(static_cast<int>(args.size()), argv.data());
}

TEST(Options, ParsedValuesAndRefusals) {
    // A success case leaves inMessage empty and unused; an exiting case leaves netif and bcast
    // empty and unused.
    const struct {
        std::vector<std::string> args;
        bool exit;
        const char* netif;      // expected when parsing succeeds
        const char* bcast;      // expected when parsing succeeds
        const char* inMessage;  // expected in the message when it fails
    } cases[] = {
        {{}, false, "vtss.vlan.1", "255.255.255.255", ""},
        {{"-i", "eth0", "-b", "192.168.1.255"}, false, "eth0", "192.168.1.255", ""},
        {{"--interface=eth1", "--bcast=10.0.0.255"}, false, "eth1", "10.0.0.255", ""},
        {{"--interface", "eth2"}, false, "eth2", "255.255.255.255", ""},
        {{"-ieth3"}, false, "eth3", "255.255.255.255", ""},
        {{"run", "-b", "1.2.3.255", "more"}, false, "vtss.vlan.1", "1.2.3.255", ""},
        {{"-i", "a", "-i", "b"}, false, "b", "255.255.255.255", ""},
        {{"-h"}, true, "", "", "--interface"},
        {{"--help"}, true, "", "", "--bcast"},
        {{"--unknown"}, true, "", "", "--unknown"},
        {{"-x", "1"}, true, "", "", "-x"},
        {{"-i"}, true, "", "", "--interface"},
        {{"-b"}, true, "", "", "--bcast"},
    };
    for (const auto& c : cases) {
        // Joins the words of the case only to label failure messages.
        std::string args;
        for (const auto& a : c.args) {
            args += a + " ";
        }
        // A known state before each case, so a refusal can be seen to keep it.
        ASSERT_FALSE(parse({"-i", "before", "-b", "9.9.9.9"}).exit);
        auto outcome = parse(c.args);
        EXPECT_EQ(outcome.exit, c.exit) << args;
        // Help and errors both exit with a nonzero status, and the interface and address parsed
        // just before must still be in place.
        if (c.exit) {
            EXPECT_NE(outcome.status, 0) << args;
            EXPECT_NE(outcome.message.find(c.inMessage), std::string::npos) << args << "\n"
                                                                            << outcome.message;
            EXPECT_EQ(efmods::Basics().netif, "before") << args;
            EXPECT_EQ(efmods::BroadcastIP(), "9.9.9.9") << args;
            continue;
        }
        // A parsed interface must reach both Options().BroadcastInterface and Basics().netif, so
        // both are compared.
        EXPECT_EQ(outcome.status, 0) << args;
        EXPECT_EQ(efmods::Options().BroadcastInterface, c.netif) << args;
        EXPECT_EQ(efmods::Basics().netif, c.netif) << args;
        EXPECT_EQ(efmods::BroadcastIP(), c.bcast) << args;
    }
}

TEST(Options, HelpNamesBothOptionsWithTheirDefaults) {
    auto outcome = parse({"--help"});
    for (const char* text : {"-i,--interface", "-b,--bcast", "vtss.vlan.1", "255.255.255.255"}) {
        EXPECT_NE(outcome.message.find(text), std::string::npos) << text;
    }
}

}  // namespace
