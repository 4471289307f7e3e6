#include "utils/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support.hpp"
#include "utils/base64.hpp"
#include "utils/paths.hpp"

namespace {

void clearEnv() {
    for (const char* v : {"VTSSAPI_ENDPOINT", "PORT", "VERBOSE", "LOGFN"}) {
        unsetenv(v);
    }
}

TEST(Settings, DefaultsAndEnvironment) {
    clearEnv();
    const std::string root = utils::RootPrefix();
    utils::Settings s = utils::DefaultSettings();
    s.Load();
    EXPECT_EQ(s.HTTPListenOn, ":80");
    EXPECT_EQ(s.HTTPSListenOn, ":443");
    EXPECT_EQ(s.HTTPSCert, root + "/switch/.mivraweb_ca/PLOR.crt");
    EXPECT_EQ(s.HTTPSKey, root + "/switch/.mivraweb_ca/PLOR.key");
    EXPECT_EQ(s.LogFn, root + "/tmp/mivraweb.log");
    EXPECT_EQ(s.Verbose, 0);
    EXPECT_EQ(s.HTTPVtssDest.rfind("http://api:", 0), 0u);
    EXPECT_NE(s.HTTPVtssDest.find("@localhost:9080/json_rpc"), std::string::npos);

    struct Case {
        const char* var;
        const char* value;
        std::string utils::Settings::*field;
        const char* expected;
    };
    const Case cases[] = {
        {"PORT", "8080", &utils::Settings::HTTPListenOn, "8080"},  // verbatim, no colon added
        {"PORT", "", &utils::Settings::HTTPListenOn, ":80"},
        {"LOGFN", "", &utils::Settings::LogFn, nullptr},
        {"LOGFN", "/x/y.log", &utils::Settings::LogFn, "/x/y.log"},
        {"VTSSAPI_ENDPOINT", "ipc:", &utils::Settings::HTTPVtssDest, "ipc:"},
    };
    for (const Case& c : cases) {
        clearEnv();
        setenv(c.var, c.value, 1);
        utils::Settings t = utils::DefaultSettings();
        t.Load();
        std::string expected = c.expected ? c.expected : utils::DefaultSettings().*c.field;
        EXPECT_EQ(t.*c.field, expected) << c.var << "=" << c.value;
    }
    clearEnv();
}

TEST(Settings, VerboseParsing) {
    const std::pair<const char*, int32_t> cases[] = {
        {"3", 3}, {"-2", -2}, {"abc", 0}, {"4x", 0}, {"99999999999", 0}};
    for (auto [text, expected] : cases) {
        setenv("VERBOSE", text, 1);
        utils::Settings s = utils::DefaultSettings();
        s.Load();
        EXPECT_EQ(s.Verbose, expected) << text;
    }
    unsetenv("VERBOSE");
}

TEST(Secrets, FileFormatAndUrl) {
    auto s =
        utils::ParseSecrets("# deployment\napi_password=p@ss:w/rd\r\ntoken_key=k=1\nother=x\n");
    EXPECT_EQ(s.apiPassword, "p@ss:w/rd");
    EXPECT_EQ(s.tokenKey, "k=1");
    EXPECT_EQ(utils::DefaultFirmwareURL("p@ss:w/rd"),
              "http://api:p%40ss%3Aw%2Frd@localhost:9080/json_rpc");
}

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(utils::Base64Encode("admin:admin"), "YWRtaW46YWRtaW4=");
    EXPECT_EQ(utils::Base64Decode("YWRtaW46YWRtaW4=").value_or("?"), "admin:admin");
    EXPECT_EQ(utils::Base64Decode("").value_or("?"), "");
    for (const char* bad : {"YWRtaW46YWRtaW4", "YWRt aW4=", "YW=taW4=", "YR==", "!!!!"}) {
        EXPECT_FALSE(utils::Base64Decode(bad).has_value()) << bad;
    }
}

}  // namespace
