/*
 * Tests efmods' registry and dispatcher. A method belongs to the module whose registered name is a
 * byte-for-byte prefix of it, and Handle passes the request to that single owner and returns its
 * answer as is. RecordingModule stands in for real modules, storing each Init argument and request
 * and returning a fixed answer. The process registry from efmods::Modules() is checked for its
 * names and ownership, and Init is checked for the port list it fills in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efmods/efmods.hpp"

namespace {

using efmods::ConfigOp;
using efmods::EFContext;
using efmods::ModuleAnswer;
using efmods::Registry;
using efmods::SystemBasics;
using vtssjrpc::RPCRequest;

// Records what reaches it and answers with a fixed answer.
class RecordingModule : public efmods::EFMod {
  public:
    // Answers "{}" with no error unless another answer is given.
    explicit RecordingModule(ModuleAnswer answer = efmods::Answer("{}"))
        : answer_(std::move(answer)) {}
    void ConfigSerializer(ConfigOp, std::string&) override {}
    void Init(SystemBasics& basics) override { inits.push_back(&basics); }
    ModuleAnswer RPCHandler(EFContext& ctx) override {
        calls.push_back(ctx.Request());
        return answer_;
    }

    // Pointers, so a test can check that each module was initialised with the very SystemBasics
    // object passed in.
    std::vector<SystemBasics*> inits;
    std::vector<RPCRequest> calls;

  private:
    ModuleAnswer answer_;
};

TEST(Registry, ProcessListHoldsTheNineModulesInOrder) {
    std::vector<std::string> names;
    for (const auto& e : efmods::Modules().Entries()) {
        names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"hwaddr", "cpuport", "test.calc", "poe.sched",
                                               "zolv.finder", "plorutil", "topology",
                                               "vlan.config.vlan", "wol"}));
}

TEST(Registry, RejectsDuplicatesAndOverlappingNames) {
    Registry r;
    ASSERT_TRUE(r.Add("wol", std::make_unique<RecordingModule>()));
    ASSERT_TRUE(r.Add("test.calc", std::make_unique<RecordingModule>()));
    // Names are compared as plain byte prefixes with no separator rule: "wolx" clashes with "wol"
    // and "test." with "test.calc". So does any name that begins or is begun by an existing one.
    const struct {
        const char* name;
        const char* why;
    } refused[] = {
        {"wol", "duplicate"},
        {"wolx", "an existing name begins it"},
        {"wo", "it begins an existing name"},
        {"test.calc.div", "an existing dotted name begins it"},
        {"test.", "it begins a dotted name"},
        {"", "empty"},
    };
    for (const auto& c : refused) {
        auto st = r.Add(c.name, std::make_unique<RecordingModule>());
        EXPECT_FALSE(st) << c.name << ": " << c.why;
    }
    EXPECT_FALSE(r.Add("cpuport", nullptr)) << "no instance";
    EXPECT_EQ(r.Entries().size(), 2u) << "refused names leave the registry unchanged";
    // "test.cal2" and "test.calc" share "test.cal", but neither begins the other, so they coexist.
    EXPECT_TRUE(r.Add("test.cal2", std::make_unique<RecordingModule>()))
        << "a common beginning shorter than both names is no clash";
}

TEST(Dispatch, PrefixRuleOnTheProcessRegistry) {
    // Ownership uses the same prefix rule as Add. "wolx.get" belongs to wol, while "test.cal" and
    // "wo" are shorter than every name that would start them. Case and a leading space both break
    // the match.
    const struct {
        const char* method;
        bool owned;
    } cases[] = {
        {"vlan.config.vlan.get", true},
        {"vlan.config.interface.get", false},  // forwarded to the firmware
        {"vlan.config.vlan", true},            // the bare name
        {"wol", true},
        {"wol.schedule.get", true},
        {"wolx.get", true},  // no separator rule
        {"wo", false},       // shorter than every name
        {"test.calc.div", true},
        {"test.cal", false},
        {"hwaddr.entries.get", true},
        {"HWADDR.entries.get", false},  // byte for byte
        {" cpuport.control.add", false},
        {"cpuport.control.add", true},
        {"poe.sched.get", true},
        {"zolv.finder.status.get", true},
        {"plorutil.https.config.set", true},
        {"topology.neighbors.get", true},
        {"icfg.control.copy.set", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(efmods::HasMethod(c.method), c.owned) << c.method;
    }
}

TEST(Dispatch, HandleWithoutOwnerFails) {
    for (const char* method : {"vlan.config.interface.get", "wo", ""}) {
        // Nothing owns these names, so Handle answers its own error and an empty result.
        ModuleAnswer a = efmods::Handle(RPCRequest{method, 7, "[]"});
        ASSERT_TRUE(a.error.has_value()) << method;
        EXPECT_EQ(a.error->message, "No hadler for this method");
        EXPECT_EQ(a.result, "");
    }
}

TEST(Dispatch, ModulesNotYetBuiltStillOwnTheirMethods) {
    // hwaddr owns the method, so the request reaches it, and it is the module that answers
    // "Unknown method".
    ModuleAnswer a = efmods::Handle(RPCRequest{"hwaddr.entries.get", 1, "[]"});
    ASSERT_TRUE(a.error.has_value());
    EXPECT_EQ(a.error->message, "Unknown method");
}

TEST(Dispatch, HandlePassesTheRequestAndTheAnswerThroughUnchanged) {
    Registry r;
    auto wol = std::make_unique<RecordingModule>(efmods::Answer("[1, 2]"));
    // An answer may carry both a result and an error; both must come back unchanged.
    auto calc =
        std::make_unique<RecordingModule>(ModuleAnswer{"-252", utils::Fail("bad \"image\"")});
    RecordingModule* wolp = wol.get();
    RecordingModule* calcp = calc.get();
    ASSERT_TRUE(r.Add("wol", std::move(wol)));
    ASSERT_TRUE(r.Add("test.calc", std::move(calc)));

    ModuleAnswer a = r.Handle(RPCRequest{"wol", 42, ""});
    EXPECT_EQ(a.result, "[1, 2]");
    EXPECT_FALSE(a.error.has_value());
    ASSERT_EQ(wolp->calls.size(), 1u);
    EXPECT_EQ(wolp->calls[0].Method, "wol");
    EXPECT_EQ(wolp->calls[0].Id, 42u);
    EXPECT_EQ(wolp->calls[0].Params, "");

    // 4294967295 is the largest 32-bit id, and it must reach the module without change.
    a = r.Handle(RPCRequest{"test.calc.div", 4294967295u, "{ \"a\" : 1 }"});
    EXPECT_EQ(a.result, "-252");
    ASSERT_TRUE(a.error.has_value());
    EXPECT_EQ(a.error->message, "bad \"image\"");
    ASSERT_EQ(calcp->calls.size(), 1u);
    EXPECT_EQ(calcp->calls[0].Params, "{ \"a\" : 1 }") << "params reach the module verbatim";
    EXPECT_EQ(wolp->calls.size(), 1u) << "only the owner is called";
}

TEST(Init, FillsTheFrontPortsAndInitialisesEveryModule) {
    Registry r;
    auto a = std::make_unique<RecordingModule>();
    auto b = std::make_unique<RecordingModule>();
    RecordingModule* ap = a.get();
    RecordingModule* bp = b.get();
    ASSERT_TRUE(r.Add("a", std::move(a)));
    ASSERT_TRUE(r.Add("b", std::move(b)));
    SystemBasics basics;
    // InitAll hands the same SystemBasics to every registered module exactly once.
    r.InitAll(basics);
    EXPECT_EQ(ap->inits, std::vector<SystemBasics*>{&basics});
    EXPECT_EQ(bp->inits, std::vector<SystemBasics*>{&basics});

    // With a null argument, Basics().client stays null. The ports are 16 "2.5G 1/n" names followed
    // by 4 "10G 1/n", 20 in all.
    efmods::Init(nullptr);
    const auto& ports = efmods::Basics().interfaces;
    ASSERT_EQ(ports.size(), 20u);
    EXPECT_EQ(ports.front(), "2.5G 1/1");
    EXPECT_EQ(ports[15], "2.5G 1/16");
    EXPECT_EQ(ports[16], "10G 1/1");
    EXPECT_EQ(ports.back(), "10G 1/4");
    EXPECT_EQ(efmods::Basics().client, nullptr);
    std::string out;
    EXPECT_FALSE(efmods::Basics().GetOneValue("x.get", "k", out))
        << "without a client the helpers fail instead of crashing";
}

}  // namespace
