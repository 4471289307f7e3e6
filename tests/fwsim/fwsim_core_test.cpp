// The simulated firmware without sockets: its methods and their answers,
// what it refuses, authentication, injected faults and the request record.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "fwsim_test_util.hpp"
#include "methods.hpp"
#include "state.hpp"
#include "tables.hpp"

namespace {

using namespace fwsimtest;
using fwsim::Simulator;

// params is the raw JSON text of the parameter list, sent unchanged.
struct CallCase {
    const char* method;
    const char* params;  // exactly as the service's client writes them
};

// Every firmware method the service calls, with the parameters it sends.
const CallCase kServiceCalls[] = {
    {"users.config.global.get", "[]"},
    {"icfg.control.copy.set",
     R"([{"Copy":true,"SourceConfigType":"runningConfig","DestinationConfigType":"startupConfig","Merge":false}])"},
    {"systemUtility.config.systemInfo.get", "[]"},
    {"systemUtility.status.boardinfo.get", "[]"},
    {"https.config.global.set", R"([{"InterfaceEnable":true}])"},
    {"ssh.config.global.set", R"([{"AdminState":false}])"},
    {"aggregation.config.group.set", R"(["LLAG1", {"AggrMode":"disabled","PortMembers":[]}])"},
    {"aggregation.status.group.get", "[]"},
    {"vlan.config.interface.get", "[]"},
    {"vlan.config.interface.set",
     R"(["2.5G 1/3", {"Mode": "access", "AccessVlan": 3, "TrunkNativeVlan": 1, "TrunkTagNativeVlan": false, "TrunkVlans": [1,4095], "HybridNativeVlan": 1, "HybridVlans": [1,4095]}])"},
    {"vlan.config.interface.set",
     R"(["2.5G 1/4", {"Mode": "hybrid", "HybridIngressFiltering": false, "HybridNativeVlan": 1, "HybridEgressTagging": "untagThis", "HybridVlans": []}])"},
    {"vlan.config.interface.set",
     R"(["2.5G 1/5", {"Mode": "trunk", "TrunkNativeVlan": 10, "TrunkTagNativeVlan": true, "TrunkVlans": [10,10,20,20]}])"},
    {"vlan.config.global.main.set", R"([{"AccessVlans": [1,1,4095,4095,30,30]}])"},
    {"port.config.get", "[]"},
    {"port.namemap.get", "[]"},
    {"poe.config.interface.get", R"([ "2.5G 1/2"])"},
    {"poe.config.interface.set",
     R"([ "2.5G 1/2", {"Mode":"disable","Priority":"low","Lldp":"enable","MaxPower":60,"Structure":"4Pair"}])"},
    {"poe.status.interface.get", "[]"},
    {"mac.status.fdb.full.get", "[]"},
    {"firmware.status.switch.get", "[]"},
    {"firmware.status.switch.get", R"(["1"])"},
    {"firmware.control.imageUpload.set",
     R"([{"DoUpload":true,"ImageType":"firmware","Url":"http://127.0.0.1/fw/image.bin"}])"},
    {"firmware.status.imageUpload.get", "[]"},
    {"daylightSaving.config.global.get", "[]"},
    {"systemUtility.config.tzoff.get", "[]"},
    {"systemUtility.config.systemTime.get", "[]"},
    {"syslog.config.entry.set",
     R"([{"entryType": "Notice", "entryContent": "VLANs: VLAN 30 is added."}])"},
    // The factory test's methods.
    {"systemUtility.config.fan.get", "[]"},
    {"systemUtility.config.fan.set", R"([{"auto_mode":0,"fan_duty":50}])"},
    {"systemUtility.config.macaddr.set", R"([{"BoardMacAddress":"00:11:22:AA:BB:CC"}])"},
    {"systemUtility.config.systemTime.set", R"([{"SystemCurTime":"Mon Mar 01 12:00:00 2021"}])"},
    {"systemUtility.control.resetButton.set", R"([{"testOn":true}])"},
    {"systemUtility.status.thermal.get", "[]"},
    {"loopProtect.config.global.set",
     R"([{"Enabled":false, "TransmitInterval": 5, "ShutdownPeriod":180}])"},
    {"port.config.set",
     R"(["2.5G 1/1", {"AdvertiseDisabled":0,"Shutdown":false,"Speed":"force2G5ModeFdx"}])"},
    {"port.config.set",
     R"(["10G 1/4", {"AdvertiseDisabled":0,"Shutdown":false,"Speed":"force10GModeFdx"}])"},
    {"port.config.set", R"(["2.5G 1/16", {"Shutdown":true}])"},
    {"port.config.set", R"(["10G 1/1", {}])"},
    {"icfg.control.copy.set",
     R"([{"Copy":true,"SourceConfigType":"startupConfig","DestinationConfigType":"runningConfig","Merge":false}])"},
};

// All calls run against one simulator, so later calls see earlier writes. Each answer must be an
// object that echoes id 7, the id Rpc is expected to send, with a null error.
TEST(FwsimMethods, AnswersEveryCallOfTheService) {
    Simulator sim(Options());
    for (const auto& c : kServiceCalls) {
        Json answer = Rpc(sim, c.method, c.params);
        ASSERT_TRUE(answer.is_object()) << c.method;
        EXPECT_EQ(answer["id"], 7) << c.method;
        EXPECT_TRUE(answer["error"].is_null()) << c.method << " " << c.params << " -> " << answer;
    }
}

// The members and shapes the service's modules decode.
TEST(FwsimMethods, AnswersHaveTheShapesTheModulesRead) {
    Simulator sim(Options());
    Json users = Result(sim, "users.config.global.get");
    ASSERT_TRUE(users.is_array());
    EXPECT_FALSE(users.empty());

    Json info = Result(sim, "systemUtility.config.systemInfo.get");
    for (const char* m : {"Contact", "Location", "Hostname"}) {
        EXPECT_TRUE(info[m].is_string()) << m;
    }
    Json board = Result(sim, "systemUtility.status.boardinfo.get");
    EXPECT_TRUE(fwsim::ValidMacAddress(board["BoardMacAddress"].get<std::string>()));
    EXPECT_TRUE(board["SwBoard"].is_string() && board["BoardSerial"].is_string());
    EXPECT_TRUE(board["Board_id"].is_number_integer());

    Json fw = Result(sim, "firmware.status.switch.get");
    ASSERT_TRUE(fw.is_array() && fw.size() == 1);
    // Without a key, the get lists key/val entries; with key "1" it returns that val alone, so the
    // two must match.
    EXPECT_EQ(fw[0]["val"], Result(sim, "firmware.status.switch.get", "[\"1\"]"));
    EXPECT_EQ(fw[0]["val"]["Version"], "V1.2.3_B456_789");
    EXPECT_EQ(fw[0]["val"]["PortCnt"], 20);
    EXPECT_EQ(fw[0]["val"]["BuiltDate"], "2024-03-15T10:20:30+08:00");

    // Twenty ports, the 2.5G ones first; each val is the port's 1-based position.
    Json names = Result(sim, "port.namemap.get");
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names[0], (Json{{"key", "2.5G 1/1"}, {"val", 1}}));
    EXPECT_EQ(names[19], (Json{{"key", "10G 1/4"}, {"val", 20}}));

    Json vlan = Result(sim, "vlan.config.interface.get");
    ASSERT_EQ(vlan.size(), 20u);
    for (const char* m : {"Mode", "HybridNativeVlan", "AccessVlan", "TrunkVlans", "TrunkNativeVlan",
                          "TrunkTagNativeVlan", "HybridIngressFiltering", "HybridEgressTagging",
                          "HybridVlans", "PortVlan"}) {
        EXPECT_TRUE(vlan[0]["val"].contains(m)) << m;
    }

    Json poe = Result(sim, "poe.status.interface.get");
    EXPECT_EQ(poe[0]["val"]["CurrentState"], "pdOn");  // a camera on port 1
    EXPECT_EQ(poe[1]["val"]["CurrentState"], "noPdDetected");

    Json aggr = Result(sim, "aggregation.status.group.get");
    EXPECT_EQ(aggr[0]["val"], (Json{{"AggregatedPorts", Json::array()}, {"AggrMode", "disabled"}}));

    Json time = Result(sim, "systemUtility.config.systemTime.get");
    EXPECT_EQ(time["SystemCurTimeFormat"], "%a %b  %e %H:%M:%S %Y");
    Json dst = Result(sim, "daylightSaving.config.global.get");
    EXPECT_EQ(dst["TimeZoneAcronym"], "UTC;+00:00;0;1");
    EXPECT_EQ(Result(sim, "firmware.status.imageUpload.get")["Status"], "none");
}

// Each key is a pair with the VLAN first; the conditional picks which counter to increase. Exactly
// one entry in the table copies to the CPU.
TEST(FwsimMethods, MacTableHoldsVlanOneAndOtherVlans) {
    Simulator sim(Options());
    Json fdb = Result(sim, "mac.status.fdb.full.get");
    int vlan1 = 0, others = 0, cpu = 0;
    for (const auto& e : fdb) {
        ASSERT_TRUE(e["key"].is_array() && e["key"].size() == 2) << e;
        ASSERT_TRUE(e["val"]["PortList"].is_array()) << e;
        EXPECT_TRUE(e["val"]["Dynamic"].is_number_integer());
        (e["key"][0] == 1 ? vlan1 : others)++;
        cpu += e["val"]["CopyToCpu"].get<int>();
    }
    EXPECT_GE(vlan1, 3);
    EXPECT_GE(others, 2);
    EXPECT_EQ(cpu, 1);  // the switch's own address, on no port
}

TEST(FwsimMethods, KeyedTablesAnswerAllOrOneAndMergeSets) {
    Simulator sim(Options());
    // A keyed get with one key returns the val alone, not a key/val pair.
    Json one = Result(sim, "vlan.config.interface.get", R"(["2.5G 1/13"])");
    EXPECT_EQ(one["AccessVlan"], 10);

    // A partial set keeps the other members and moves the port VLAN along.
    ASSERT_TRUE(Result(sim, "vlan.config.interface.set",
                       R"(["2.5G 1/13", {"Mode": "trunk", "TrunkNativeVlan": 20}])")
                    .is_null());
    // In trunk mode PortVlan follows TrunkNativeVlan (20), while AccessVlan keeps its old 10.
    Json after = Result(sim, "vlan.config.interface.get", R"(["2.5G 1/13"])");
    EXPECT_EQ(after["Mode"], "trunk");
    EXPECT_EQ(after["AccessVlan"], 10);
    EXPECT_EQ(after["PortVlan"], 20);
    EXPECT_EQ(after["HybridEgressTagging"], one["HybridEgressTagging"]);

    // The full list is zero-based, so entry 12 is port 2.5G 1/13.
    Json all = Result(sim, "vlan.config.interface.get");
    EXPECT_EQ(all[12]["val"], after);

    // The port status follows the port configuration.
    Result(sim, "port.config.set", R"(["2.5G 1/1", {"Shutdown": true}])");
    Json status = Result(sim, "port.status.get", R"(["2.5G 1/1"])");
    EXPECT_EQ(status["Link"], false);
    EXPECT_EQ(Result(sim, "poe.status.interface.get", R"(["2.5G 1/1"])")["CurrentState"],
              "noPdDetected");
    Result(sim, "poe.config.interface.set", R"(["2.5G 1/3", {"Mode": "disable"}])");
    EXPECT_EQ(Result(sim, "poe.status.interface.get", R"(["2.5G 1/3"])")["CurrentState"],
              "disabled");
}

TEST(FwsimMethods, AggregationStatusFollowsGroupConfiguration) {
    Simulator sim(Options());
    ASSERT_TRUE(
        Result(sim, "aggregation.config.group.set",
               R"(["LLAG2", {"AggrMode": "static", "PortMembers": ["2.5G 1/7", "2.5G 1/8"]}])")
            .is_null());
    Json status = Result(sim, "aggregation.status.group.get", R"(["LLAG2"])");
    EXPECT_EQ(status["AggregatedPorts"], (Json{"2.5G 1/7", "2.5G 1/8"}));
    EXPECT_EQ(status["AggrMode"], "static");
}

// code is the JSON-RPC error code expected; says is text the error message must contain.
struct Refusal {
    const char* method;
    const char* params;
    int code;
    const char* says;
};

// -32602 marks bad parameters and -32601 an unknown method. VLAN lists are written as start/end
// pairs, as in [10,10,20,20]: [7] leaves a pair open and [20,10] runs backwards.
const Refusal kRefusals[] = {
    {"vlan.config.interface.set", R"(["2.5G 1/1", {"Mode": "bridge"}])", -32602, "Mode"},
    {"vlan.config.interface.set", R"(["2.5G 1/1", {"TrunkVlans": [7]}])", -32602, "TrunkVlans"},
    {"vlan.config.interface.set", R"(["2.5G 1/1", {"HybridVlans": [20,10]}])", -32602,
     "HybridVlans"},
    {"vlan.config.interface.set", R"(["2.5G 1/1", {"AccessVlan": 4096}])", -32602, "AccessVlan"},
    {"vlan.config.interface.set", R"(["2.5G 1/1", {"AccessVlan": "5"}])", -32602, "integer"},
    {"vlan.config.interface.set", R"(["2.5G 1/1", {"Colour": "red"}])", -32602, "unknown member"},
    {"vlan.config.interface.set", R"(["2.5G 1/17", {"AccessVlan": 5}])", -32602, "no such entry"},
    {"vlan.config.interface.set", R"(["2.5G 1/1"])", -32602, "expected"},
    {"vlan.config.global.main.set", R"([{"AccessVlans": [1,1,0,0]}])", -32602, "AccessVlans"},
    {"port.config.set", R"(["2.5G 1/1", {"Speed": "force10GModeFdx"}])", -32602, "faster"},
    {"port.config.set", R"(["2.5G 1/1", {"Speed": "warp"}])", -32602, "Speed"},
    {"poe.config.interface.get", R"(["10G 1/1"])", -32602, "no such entry"},
    {"poe.config.interface.set", R"(["2.5G 1/1", {"MaxPower": 200}])", -32602, "MaxPower"},
    {"aggregation.config.group.set",
     R"(["LLAG3", {"AggrMode": "static", "PortMembers": ["2.5G 1/99"]}])", -32602, "not a port"},
    {"systemUtility.config.fan.set", R"([{"fan1": 5}])", -32602, "read-only"},
    {"systemUtility.config.fan.set", R"([{"auto_mode":0,"fan_duty":101}])", -32602, "fan_duty"},
    {"systemUtility.config.macaddr.set", R"([{"BoardMacAddress":"00:11:22:AA:BB"}])", -32602,
     "BoardMacAddress"},
    {"systemUtility.config.systemInfo.set", R"([{"Hostname":"bad host"}])", -32602, "Hostname"},
    {"systemUtility.config.tzoff.set", R"([{"SystemTimeZone":"+25"}])", -32602, "SystemTimeZone"},
    {"systemUtility.config.systemTime.set", R"([{"SystemCurTime":"yesterday"}])", -32602,
     "SystemCurTime"},
    {"syslog.config.entry.set", R"([{"entryType":"Loud","entryContent":"x"}])", -32602,
     "entryType"},
    {"firmware.control.imageUpload.set",
     R"([{"DoUpload":true,"ImageType":"firmware","Url":"file:///etc/passwd"}])", -32602, "Url"},
    {"icfg.control.copy.set",
     R"([{"Copy":true,"SourceConfigType":"runningConfig","DestinationConfigType":"runningConfig","Merge":false}])",
     -32602, "copy between"},
    {"port.namemap.set", "[]", -32601, "Method not found"},
    {"firmware.status.switch.get", R"(["2"])", -32602, "no such entry"},
};

// Every refusal must leave the state unchanged, compared through fwsim.state.get before and after.
// The system time is removed from both snapshots because it keeps moving. The extra call checks
// that a port already in LLAG1 is refused for LLAG2.
TEST(FwsimMethods, RefusesWhatTheFirmwareWouldRefuseAndChangesNothing) {
    Simulator sim(Options());
    Result(sim, "aggregation.config.group.set",
           R"(["LLAG1", {"AggrMode": "static", "PortMembers": ["2.5G 1/9"]}])");
    const Json before = Result(sim, "fwsim.state.get");
    for (const auto& r : kRefusals) {
        Json answer = Rpc(sim, r.method, r.params);
        EXPECT_TRUE(answer["result"].is_null()) << r.method << " " << r.params;
        EXPECT_EQ(answer["error"]["code"], r.code) << r.method << " " << r.params;
        EXPECT_NE(answer["error"]["message"].get<std::string>().find(r.says), std::string::npos)
            << r.params << " -> " << answer["error"];
    }
    Json another = Rpc(sim, "aggregation.config.group.set",
                       R"(["LLAG2", {"AggrMode": "static", "PortMembers": ["2.5G 1/9"]}])");
    EXPECT_NE(another["error"]["message"].get<std::string>().find("belongs to group"),
              std::string::npos);
    Json after = Result(sim, "fwsim.state.get");
    after.erase("systemUtility.config.systemTime");  // the clock moves on
    Json expected = before;
    expected.erase("systemUtility.config.systemTime");
    EXPECT_EQ(after, expected);
}

struct EnvelopeCase {
    const char* body;
    const char* answerStart;
};

// Members may come in any order and with any whitespace, and a missing or null params counts as
// empty. The answer always starts with id, error, result in that order. A non-string method gives
// -32600, unparsable text gives -32700 with a null id, and a non-object body gives -32600. The
// HTTP status stays 200 for all of these. rfind(start, 0) == 0 tests for a prefix.
TEST(FwsimEnvelope, AcceptsEveryRequestLayoutAndEchoesTheId) {
    const EnvelopeCase cases[] = {
        {R"({ "id": 3, "method": "ssh.config.global.get", "params": [] })",
         R"({"id":3,"error":null,"result":{"AdminState":false}})"},
        {R"({"method":"ssh.config.global.get","id":4,"params":[]})",
         R"({"id":4,"error":null,"result":)"},
        {"{\n\t\"params\" : [ ] ,\"method\":\"ssh.config.global.get\" , \"id\":\"x\"}",
         R"({"id":"x","error":null,)"},
        {R"({"method":"ssh.config.global.get","id":5})", R"({"id":5,"error":null,)"},
        {R"({"method":"ssh.config.global.get","id":6,"params":null})", R"({"id":6,"error":null,)"},
        {R"({"method":"nothing.here.get","id":8,"params":[]})",
         R"({"id":8,"error":{"code":-32601,"message":"Method not found: nothing.here.get"},"result":null})"},
        {R"({"method": 17, "id": 9})", R"({"id":9,"error":{"code":-32600,)"},
        {"this is not json", R"({"id":null,"error":{"code":-32700,)"},
        {"[1,2]", R"({"id":null,"error":{"code":-32600,)"},
    };
    Simulator sim(Options());
    for (const auto& c : cases) {
        fwsim::HttpReply reply = sim.HandleHttp(Post("/json_rpc", c.body));
        EXPECT_EQ(reply.status, 200) << c.body;
        EXPECT_EQ(reply.body.rfind(c.answerStart, 0), 0u) << c.body << " -> " << reply.body;
    }
}

TEST(FwsimEnvelope, RefusesNestingBeyondTheLimit) {
    // nested(d) writes d - 1 nested arrays; with the enclosing object the params reach depth d.
    // nested(64) is 63 arrays plus the object, which is 64 levels.
    auto nested = [](int depth) {
        return std::string(depth - 1, '[') + std::string(depth - 1, ']');
    };
    Simulator sim(Options());
    std::string ok = R"({"method":"ssh.config.global.get","id":1,"params":)" + nested(64) + "}";
    std::string deep = R"({"method":"ssh.config.global.get","id":1,"params":)" + nested(65) + "}";
    EXPECT_TRUE(fwsim::WithinDepth(ok, fwsim::kMaxJsonDepth));
    EXPECT_FALSE(fwsim::WithinDepth(deep, fwsim::kMaxJsonDepth));
    // Brackets inside a string, even after an escaped quote, do not count toward depth, so 100 of
    // them pass a limit of 2.
    EXPECT_TRUE(fwsim::WithinDepth(R"({"a":")" + std::string(100, '[') + R"(\""})", 2));
    Json answer = Json::parse(sim.HandleHttp(Post("/json_rpc", deep)).body);
    EXPECT_EQ(answer["error"]["code"], fwsim::kParseError);
    Json within = Json::parse(sim.HandleHttp(Post("/json_rpc", ok)).body);
    // The document within the limit is parsed, and then its nested params are refused as invalid.
    EXPECT_EQ(within["error"]["code"], fwsim::kInvalidParams);  // read, then refused as params
}

struct AuthCase {
    std::string authorization;
    int status;
};

// The scheme name matches in any case ("basic"), but user names and passwords are case-sensitive.
// A credential without a colon, or one that is not Base64, fails. A 401 answer is plain text, not
// JSON.
TEST(FwsimAuth, AcceptsOnlyKnownUsersWithTheirPasswords) {
    const AuthCase cases[] = {
        {"", 401},
        {Basic("admin", "admin"), 200},
        {"basic " + utils::Base64Encode("admin:admin"), 200},
        {Basic("admin", "Admin"), 401},
        {Basic("api", "internal-pw"), 200},
        {Basic("api", ""), 401},
        {Basic("nobody", "admin"), 401},
        {"Bearer abc", 401},
        {"Basic !!!", 401},
        {"Basic " + utils::Base64Encode("adminadmin"), 401},
    };
    Simulator sim(Options());
    for (const auto& c : cases) {
        fwsim::HttpReply reply = sim.HandleHttp(
            Post("/json_rpc", R"({"method":"users.config.global.get","id":1,"params":[]})",
                 c.authorization));
        EXPECT_EQ(reply.status, c.status) << c.authorization;
        if (c.status == 401) {
            EXPECT_EQ(reply.body, "401 Unauthorized\n");
            EXPECT_TRUE(Json::parse(reply.body, nullptr, false).is_discarded());
        }
    }
}

// Without an api password the api user refuses both the empty password and the former one.
TEST(FwsimAuth, ApiUserIsDisabledWithoutAPassword) {
    fwsim::SimulatorOptions o = Options();
    o.apiPassword.reset();
    Simulator sim(o);
    EXPECT_EQ(sim.HandleHttp(Post("/json_rpc", "{}", Basic("api", ""))).status, 401);
    EXPECT_EQ(sim.HandleHttp(Post("/json_rpc", "{}", Basic("api", "internal-pw"))).status, 401);
}

// A user set with Privilege 1 may log in and read, but its set call is denied with kAccessDenied.
// A new password takes effect at once and the old one stops working. Passwords never appear in the
// state dump, the user list or SaveState.
TEST(FwsimAuth, UserTableChangesTakeEffectAndNeverShowPasswords) {
    Simulator sim(Options());
    const std::string read = R"({"method":"users.config.global.get","id":1,"params":[]})";
    ASSERT_TRUE(Result(sim, "users.config.global.set",
                       R"(["operator", {"Password": "op-pw-1", "Privilege": 1}])")
                    .is_null());
    EXPECT_EQ(sim.HandleHttp(Post("/json_rpc", read, Basic("operator", "op-pw-1"))).status, 200);

    // A read-only user may read but not change anything.
    Json denied = Json::parse(
        sim
            .HandleHttp(Post(
                "/json_rpc",
                R"({"method":"users.config.global.set","id":2,"params":["operator",{"Privilege":15}]})",
                Basic("operator", "op-pw-1")))
            .body);
    EXPECT_EQ(denied["error"]["code"], fwsim::kAccessDenied);

    Result(sim, "users.config.global.set", R"(["operator", {"Password": "op-pw-2"}])");
    EXPECT_EQ(sim.HandleHttp(Post("/json_rpc", read, Basic("operator", "op-pw-1"))).status, 401);
    EXPECT_EQ(sim.HandleHttp(Post("/json_rpc", read, Basic("operator", "op-pw-2"))).status, 200);

    std::string everything =
        Result(sim, "fwsim.state.get").dump() + Result(sim, "users.config.global.get").dump();
    EXPECT_EQ(everything.find("op-pw-2"), std::string::npos);
    EXPECT_EQ(everything.find("Password"), std::string::npos);
    EXPECT_EQ(sim.SaveState().dump().find("op-pw-2"), std::string::npos);

    ASSERT_TRUE(Result(sim, "users.config.global.del", R"(["operator"])").is_null());
    EXPECT_EQ(sim.HandleHttp(Post("/json_rpc", read, Basic("operator", "op-pw-2"))).status, 401);
}

// With the api user disabled, admin is the only administrator, and deleting it or lowering its
// privilege is refused. Two more sets are refused: a name with a space given only a password, and
// a user carrying an extra Shell member.
TEST(FwsimAuth, KeepsOneAdministrator) {
    fwsim::SimulatorOptions o = Options();
    o.apiPassword.reset();
    Simulator sim(o);
    EXPECT_FALSE(Rpc(sim, "users.config.global.del", R"(["admin"])")["error"].is_null());
    EXPECT_FALSE(
        Rpc(sim, "users.config.global.set", R"(["admin", {"Privilege": 1}])")["error"].is_null());
    EXPECT_FALSE(Rpc(sim, "users.config.global.set", R"(["new user", {"Password": "x"}])")["error"]
                     .is_null());
    EXPECT_FALSE(Rpc(sim, "users.config.global.set",
                     R"(["u", {"Password": "x", "Privilege": 3, "Shell": "/bin/sh"}])")["error"]
                     .is_null());
}

TEST(FwsimFaults, FailsTheChosenCallOnly) {
    // skip 4 and times 1 let calls 1 to 4 through, fail call 5, then pass 6 and 7 again.
    Simulator sim(Options());
    // The fifth of a series of port writes fails, the others pass.
    ASSERT_TRUE(
        Result(
            sim, "fwsim.fail.set",
            R"([{"method":"port.config.set","mode":"error","skip":4,"times":1,"code":-1,"message":"boom"}])")
            .is_null());
    for (int n = 1; n <= 7; ++n) {
        Json a = Rpc(sim, "port.config.set",
                     "[\"2.5G 1/" + std::to_string(n) + "\", {\"Shutdown\":false}]");
        if (n == 5) {
            EXPECT_EQ(a["error"], (Json{{"code", -1}, {"message", "boom"}}));
        } else {
            EXPECT_TRUE(a["error"].is_null()) << n;
        }
    }
    // A fault for one key leaves other keys alone.
    Result(sim, "fwsim.fail.set",
           R"([{"method":"poe.config.interface.get","mode":"error","key":"2.5G 1/2"}])");
    EXPECT_TRUE(Rpc(sim, "poe.config.interface.get", R"(["2.5G 1/1"])")["error"].is_null());
    EXPECT_FALSE(Rpc(sim, "poe.config.interface.get", R"(["2.5G 1/2"])")["error"].is_null());
    EXPECT_FALSE(Rpc(sim, "poe.config.interface.get", R"(["2.5G 1/2"])")["error"].is_null());
    Result(sim, "fwsim.fail.set", R"([{"method":"poe.config.interface.get","mode":"off"}])");
    EXPECT_TRUE(Rpc(sim, "poe.config.interface.get", R"(["2.5G 1/2"])")["error"].is_null());
}

TEST(FwsimFaults, ClosesOrAnswersGarbageOnEveryTransport) {
    Simulator sim(Options());
    const std::string call = R"({"method":"port.namemap.get","id":1,"params":[]})";
    // times 2 is counted across transports: one HTTP and one socket call are dropped, and the
    // third call passes.
    Result(sim, "fwsim.fail.set", R"([{"method":"port.namemap.get","mode":"close","times":2}])");
    EXPECT_TRUE(sim.HandleHttp(Post("/json_rpc", call)).drop);
    EXPECT_TRUE(sim.HandleFrame(call).drop);
    EXPECT_FALSE(sim.HandleFrame(call).drop);

    // Method "*" matches every firmware method, and the garbage body replaces the whole answer on
    // both transports.
    Result(sim, "fwsim.fail.set",
           R"([{"method":"*","mode":"garbage","body":"<html>oops</html>"}])");
    fwsim::HttpReply r = sim.HandleHttp(Post("/json_rpc", call));
    EXPECT_EQ(r.body, "<html>oops</html>");
    EXPECT_EQ(sim.HandleFrame(call).body, "<html>oops</html>");
    // The simulator's own methods are never failed.
    EXPECT_TRUE(Result(sim, "fwsim.fail.clear").is_null());
    EXPECT_TRUE(Rpc(sim, "port.namemap.get", "[]")["error"].is_null());

    // Faults can also target an HTTP path; the code becomes the HTTP status and the message plus a
    // newline becomes the body.
    Result(
        sim, "fwsim.fail.set",
        R"([{"method":"/config/icfg_conf_download","mode":"error","code":503,"message":"busy"}])");
    fwsim::HttpReply d =
        sim.HandleHttp(Post("/config/icfg_conf_download", "file_name=running-config"));
    EXPECT_EQ(d.status, 503);
    EXPECT_EQ(d.body, "busy\n");
}

TEST(FwsimFaults, DelaysTheAnswer) {
    Simulator sim(Options());
    // The answer must take at least the 150 ms set; a negative delay is refused.
    Result(sim, "fwsim.delay.set", R"([{"method":"port.namemap.get","ms":150}])");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Rpc(sim, "port.namemap.get", "[]")["error"].is_null());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_FALSE(Rpc(sim, "fwsim.delay.set", R"([{"method":"x","ms":-1}])")["error"].is_null());
}

// Requests are recorded exactly as received, one refused for a wrong password included, with their
// transport, the socket path, the query split off the path and a binary body in Base64. seq grows
// with each request, and fwsim.* calls are left out.
TEST(FwsimRecord, KeepsEveryRequestVerbatimInOrder) {
    Simulator sim(Options());
    const std::string spaced = R"({ "id": 41, "method": "port.config.get", "params": [] })";
    sim.HandleHttp(Post("/json_rpc", spaced));
    sim.HandleHttp(Post("/json_rpc", spaced, Basic("admin", "wrong")));
    sim.HandleFrame(R"({"method":"port.namemap.get","id":42,"params":[]})");
    sim.HandleHttp(Post("/config/firmware/chunkupload?resumableChunkNumber=1",
                        std::string("\x27\x05\xff", 3)));
    Json rec = Result(sim, "fwsim.requests.get");  // control calls are not recorded
    ASSERT_EQ(rec.size(), 4u) << rec;
    EXPECT_EQ(rec[0]["body"], spaced);
    EXPECT_EQ(rec[0]["transport"], "http");
    EXPECT_EQ(rec[0]["authorization"], Basic("admin", "admin"));
    EXPECT_EQ(rec[1]["authorization"], Basic("admin", "wrong"));
    EXPECT_EQ(rec[2]["transport"], "socket");
    EXPECT_EQ(rec[2]["path"], "/run/test.sock");
    EXPECT_EQ(rec[3]["path"], "/config/firmware/chunkupload");
    EXPECT_EQ(rec[3]["query"], "resumableChunkNumber=1");
    EXPECT_EQ(rec[3]["body_base64"], utils::Base64Encode(std::string("\x27\x05\xff", 3)));
    EXPECT_LT(rec[0]["seq"], rec[3]["seq"]);
    Result(sim, "fwsim.requests.clear");
    EXPECT_TRUE(Result(sim, "fwsim.requests.get").empty());
}

TEST(FwsimControl, StateCanBeReadAndPinned) {
    Simulator sim(Options());
    // fwsim.state.get takes the name of a get method and returns what that method would answer.
    EXPECT_EQ(
        Result(sim, "fwsim.state.get", R"(["systemUtility.config.systemInfo.get"])")["Hostname"],
        "PLR-4410X");
    Result(sim, "fwsim.state.set",
           R"(["systemUtility.config.systemInfo", {"Contact":"","Location":"","Hostname":""}])");
    EXPECT_EQ(Result(sim, "systemUtility.config.systemInfo.get")["Hostname"], "");

    // A computed answer can be pinned, even to something malformed, and released.
    Result(sim, "fwsim.state.set", R"(["aggregation.status.group", {"not": "a list"}])");
    EXPECT_EQ(Result(sim, "aggregation.status.group.get"), (Json{{"not", "a list"}}));
    Result(sim, "fwsim.state.set", R"(["aggregation.status.group", null])");
    EXPECT_TRUE(Result(sim, "aggregation.status.group.get").is_array());

    // One entry of a keyed table.
    Result(sim, "fwsim.state.set",
           R"(["vlan.config.interface", "2.5G 1/2", {"Mode":"trunk","TrunkVlans":[7]}])");
    EXPECT_EQ(Result(sim, "vlan.config.interface.get", R"(["2.5G 1/2"])")["TrunkVlans"], Json({7}));

    EXPECT_FALSE(Rpc(sim, "fwsim.state.set", R"(["no.such.table", 1])")["error"].is_null());
    EXPECT_FALSE(Rpc(sim, "fwsim.state.get", R"(["no.such.table"])")["error"].is_null());

    // A stored table left in a shape the method cannot read is an internal error.
    Result(sim, "fwsim.state.set", R"(["port.config", "not a table"])");
    EXPECT_EQ(Rpc(sim, "port.config.set", R"(["2.5G 1/1", {}])")["error"]["code"], -32602);
    Result(sim, "fwsim.state.set", R"(["systemUtility.config.fan", [1]])");
    EXPECT_FALSE(
        Rpc(sim, "systemUtility.config.fan.set", R"([{"fan_duty":3}])")["error"].is_null());

    // reset restores the default hostname and the port table.
    Result(sim, "fwsim.state.reset");
    EXPECT_EQ(Result(sim, "systemUtility.config.systemInfo.get")["Hostname"], "PLR-4410X");
    EXPECT_TRUE(Result(sim, "port.config.get").is_array());
}

TEST(FwsimNaming, RenamesPortsEverywhereByPosition) {
    Simulator sim(Options());
    Result(sim, "vlan.config.interface.set", R"(["2.5G 1/3", {"AccessVlan": 33}])");
    Result(sim, "aggregation.config.group.set",
           R"(["LLAG1", {"AggrMode": "static", "PortMembers": ["2.5G 1/4", "10G 1/3"]}])");
    // "gi" renames the 2.5G ports to "Gi" and leaves 18 ports: 16 Gi and two 10G. Settings follow
    // position, so 2.5G 1/3's VLAN 33 now belongs to Gi 1/3, and LLAG1 keeps Gi 1/4 but loses 10G
    // 1/3, which no longer exists.
    ASSERT_TRUE(Result(sim, "fwsim.portnaming.set", R"(["gi"])").is_null());

    Json names = Result(sim, "port.namemap.get");
    ASSERT_EQ(names.size(), 18u);
    EXPECT_EQ(names[2], (Json{{"key", "Gi 1/3"}, {"val", 3}}));
    EXPECT_EQ(names[17], (Json{{"key", "10G 1/2"}, {"val", 18}}));
    EXPECT_EQ(Result(sim, "vlan.config.interface.get", R"(["Gi 1/3"])")["AccessVlan"], 33);
    EXPECT_EQ(Result(sim, "aggregation.status.group.get", R"(["LLAG1"])")["AggregatedPorts"],
              Json({"Gi 1/4"}));
    EXPECT_EQ(Result(sim, "firmware.status.switch.get", "[\"1\"]")["PortCnt"], 18);
    for (const auto& e : Result(sim, "mac.status.fdb.full.get")) {
        for (const auto& p : e["val"]["PortList"]) {
            std::string port = p;
            EXPECT_TRUE(port.rfind("Gi 1/", 0) == 0 || port == "10G 1/1" || port == "10G 1/2")
                << port;
        }
    }
    EXPECT_EQ(Result(sim, "vlan.config.interface.get").size(), 18u);
    // "eth" is refused as a naming.
    EXPECT_FALSE(Rpc(sim, "fwsim.portnaming.set", R"(["eth"])")["error"].is_null());

    // Back to "front", the 20 original names return and VLAN 33 is still on 2.5G 1/3.
    Result(sim, "fwsim.portnaming.set", R"(["front"])");
    EXPECT_EQ(Result(sim, "vlan.config.interface.get", R"(["2.5G 1/3"])")["AccessVlan"], 33);
    EXPECT_EQ(Result(sim, "port.config.get", R"(["10G 1/4"])")["MediaType"], "sfp");
}

TEST(FwsimClock, SetAndReadInTheFirmwareFormats) {
    Simulator sim(Options());
    // Frozen stops the clock, so a read shows exactly what was set.
    Result(sim, "fwsim.state.set", R"(["systemUtility.config.systemTime", {"Frozen": true}])");
    Result(sim, "systemUtility.config.systemTime.set",
           R"([{"SystemCurTime":"Mon Mar 01 12:00:00 2021"}])");
    // "01" is accepted on input, and the default format pads the day to width three: "Mar   1".
    EXPECT_EQ(Result(sim, "systemUtility.config.systemTime.get")["SystemCurTime"],
              "Mon Mar   1 12:00:00 2021");

    // Local time is UTC plus the zone; setting it keeps what was set.
    Result(sim, "systemUtility.config.tzoff.set", R"([{"SystemTimeZone":"+8"}])");
    EXPECT_EQ(Result(sim, "systemUtility.config.systemTime.get")["SystemCurTime"],
              "Mon Mar   1 20:00:00 2021");
    Result(sim, "systemUtility.config.systemTime.set",
           R"([{"SystemCurTime":"Sat Jan  1 00:30:00 2022"}])");
    EXPECT_EQ(Result(sim, "systemUtility.config.systemTime.get")["SystemCurTime"],
              "Sat Jan   1 00:30:00 2022");

    Result(sim, "syslog.config.entry.set", R"([{"entryType":"Notice","entryContent":"hello"}])");
    Json log = Result(sim, "syslog.config.entry.get");
    ASSERT_EQ(log.size(), 1u);
    // The syslog entry is stamped with the same local time, in ISO form.
    EXPECT_EQ(log[0]["val"]["Time"], "2022-01-01T00:30:00");
    EXPECT_EQ(log[0]["val"]["entryContent"], "hello");
}

TEST(FwsimClock, RendersAndParsesBeyond2038) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    // The cases cover the epoch, the leap day of 2000, one second past 2^31 (2147483648) and the
    // last second of 2099, both formatted and parsed back.
    const Case cases[] = {
        {0, "Thu Jan   1 00:00:00 1970"},
        {951782400, "Tue Feb  29 00:00:00 2000"},
        {2147483648, "Tue Jan  19 03:14:08 2038"},
        {4102444799, "Thu Dec  31 23:59:59 2099"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fwsim::FormatTime(c.seconds, fwsim::kDefaultTimeFormat), c.text);
        EXPECT_EQ(fwsim::ParseTime(c.text), c.seconds) << c.text;
    }
    EXPECT_EQ(fwsim::ParseTime("Feb 30 00:00:00 2021"), std::nullopt);
    EXPECT_EQ(fwsim::ParseTime("Mon Mar 01 24:00:00 2021"), std::nullopt);
    // %d, %m, %y, %T and %% are expanded, and the unknown %q is copied as it is.
    EXPECT_EQ(fwsim::FormatTime(0, "%d.%m.%y %T %% %q"), "01.01.70 00:00:00 % %q");
    // "+5:30" gives 5 × 3600 + 30 × 60 = 19800 seconds; "-5" gives -18000.
    EXPECT_EQ(fwsim::ParseZoneOffset("+5:30"), 19800);
    EXPECT_EQ(fwsim::ParseZoneOffset("-5"), -18000);
    EXPECT_EQ(fwsim::ParseZoneOffset("0"), 0);
    EXPECT_EQ(fwsim::ParseZoneOffset("+-5"), std::nullopt);
    EXPECT_EQ(fwsim::ParseZoneOffset("8h"), std::nullopt);
}

TEST(FwsimState, SurvivesSaveAndLoad) {
    Simulator first(Options());
    Result(first, "systemUtility.config.systemInfo.set", R"([{"Hostname":"kept"}])");
    Result(first, "users.config.global.set", R"(["keeper", {"Password":"k-pw","Privilege":15}])");
    Result(first, "fwsim.portnaming.set", R"(["gi"])");
    // The saved state carries the hostname, the new user and the port naming, so the second
    // simulator answers with 18 ports.
    Json saved = first.SaveState();

    // The administrator's password always comes from the options.
    fwsim::SimulatorOptions o = Options();
    o.adminPassword = "changed";
    Simulator second(o);
    ASSERT_TRUE(second.LoadState(saved).ok());
    auto read = [&](const std::string& method, const std::string& authorization) {
        return second.HandleHttp(Post(
            "/json_rpc", "{\"method\":\"" + method + "\",\"id\":1,\"params\":[]}", authorization));
    };
    fwsim::HttpReply r = read("systemUtility.config.systemInfo.get", Basic("keeper", "k-pw"));
    EXPECT_EQ(Json::parse(r.body)["result"]["Hostname"], "kept");
    EXPECT_EQ(read("port.namemap.get", Basic("admin", "changed")).status, 200);
    EXPECT_EQ(read("port.namemap.get", Basic("admin", "admin")).status, 401);
    Json names = Json::parse(read("port.namemap.get", Basic("keeper", "k-pw")).body);
    EXPECT_EQ(names["result"].size(), 18u);

    // LoadState refuses a bare naming object and an array and leaves the loaded state in place.
    EXPECT_FALSE(second.LoadState(Json{{"naming", "front"}}).ok());
    EXPECT_FALSE(second.LoadState(Json::array()).ok());
    EXPECT_EQ(Json::parse(read("port.namemap.get", Basic("keeper", "k-pw")).body)["result"].size(),
              18u)
        << "a refused state file changes nothing";
}

// Connections are served on threads of their own; calls from many of them
// at once neither lose writes nor records.
TEST(FwsimConcurrency, ParallelClientsLoseNothing) {
    Simulator sim(Options());
    constexpr int kThreads = 4, kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own port with AccessVlan 1 to 25, so the last value, 25,
        // must be the one that stays. Even threads use HTTP and odd threads the socket.
        threads.emplace_back([&sim, t] {
            const std::string port = "\"2.5G 1/" + std::to_string(t + 1) + "\"";
            for (int i = 1; i <= kRounds; ++i) {
                std::string set =
                    "{\"method\":\"vlan.config.interface.set\",\"id\":1,\"params\":[" + port +
                    ",{\"AccessVlan\":" + std::to_string(i) + "}]}";
                if (t % 2 == 0) {
                    sim.HandleHttp(Post("/json_rpc", set));
                } else {
                    sim.HandleFrame(set);
                }
                sim.HandleFrame(R"({"method":"fwsim.requests.get","id":2,"params":[]})");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        Json port =
            Result(sim, "vlan.config.interface.get", "[\"2.5G 1/" + std::to_string(t + 1) + "\"]");
        EXPECT_EQ(port["AccessVlan"], kRounds);
    }
    // fwsim.requests.get calls are not recorded, so the record holds the 4 × 25 = 100 sets plus
    // the four reads of the check loop, which makes 104.
    EXPECT_EQ(Result(sim, "fwsim.requests.get").size(), size_t(kThreads * kRounds + kThreads));
}

}  // namespace
