#include "utils/rawjson.hpp"

#include <gtest/gtest.h>

namespace {

namespace rawjson = utils::rawjson;

TEST(RawJson, MemberSpans) {
    struct Case {
        const char* text;
        const char* key;
        const char* expected;  // nullptr: absent
    };
    const Case cases[] = {
        {R"({"result": {"a": [1, "}"]} , "id":1})", "result", R"({"a": [1, "}"]})"},
        {R"({"id":1,"result":null})", "result", "null"},
        {R"({"id":1,"result":"x\"y"})", "result", R"("x\"y")"},
        {R"({"res\u0075lt": 2})", "result", "2"},
        {R"({"result": 1, "result": 2})", "result", "2"},
        {R"({"id":1})", "result", nullptr},
        {R"([{"result":1}])", "result", nullptr},
        {R"({"a":{"result":1}})", "result", nullptr},
        {R"( { "result" : -1.5e3 } )", "result", "-1.5e3"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(rawjson::Valid(c.text)) << c.text;
        auto got = rawjson::Member(c.text, c.key);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, c.expected) << c.text;
        }
    }
}

TEST(RawJson, CompactKeepsStringsAndNumbers) {
    EXPECT_EQ(rawjson::Compact("{ \"a b\" : [ 1.50 , \"x  y\\\" z\" ],\n\t\"c\": 1E5 }"),
              "{\"a b\":[1.50,\"x  y\\\" z\"],\"c\":1E5}");
    EXPECT_EQ(rawjson::Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
