/*
 * Calls the test.calc module through efmods::Handle, the same entry point used for firmware
 * requests, and loads and saves its settings directly on a calcFeature. The division cases pin
 * truncation, overflow and parameter checking, and the settings cases pin how loaded text merges
 * with defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "efmods/dummy.hpp"
#include "efmods/efmods.hpp"

namespace {

TEST(Calc, AnswersThroughTheDispatcher) {
    // Results follow C++ truncation: -7 / 2 gives quotient -3 and remainder -1, and 7 / -2 gives
    // -3 and 1. INT64_MIN / -1 answers INT64_MIN with remainder 0. A missing member counts as 0,
    // while a string, a fraction or a value beyond int64 is a format error. The mul case with
    // "[1,2]" shows that params are checked before the method name.
    const struct {
        const char* method;
        const char* params;
        const char* result;  // when the call succeeds
        const char* error;   // otherwise; "*" for any wording
    } cases[] = {
        {"test.calc.div", R"({"a": 7, "b": 2})", R"({"quotient":3,"remainder":1})", nullptr},
        {"test.calc.div", R"({"a": -7, "b": 2})", R"({"quotient":-3,"remainder":-1})", nullptr},
        {"test.calc.div", R"({"a": 7, "b": -2})", R"({"quotient":-3,"remainder":1})", nullptr},
        {"test.calc.div", R"({"a": -9223372036854775808, "b": -1})",
         R"({"quotient":-9223372036854775808,"remainder":0})", nullptr},
        {"test.calc.div", R"({"a": 9223372036854775807, "b": -1})",
         R"({"quotient":-9223372036854775807,"remainder":0})", nullptr},
        {"test.calc.div", R"({"a": 1, "b": 0})", nullptr, "*"},
        {"test.calc.div", R"({"a": 5})", nullptr, "*"},  // b is 0 when missing
        {"test.calc.div", R"({"b": 5, "c": "ignored"})", R"({"quotient":0,"remainder":0})",
         nullptr},
        {"test.calc.div", "", nullptr, "incompatible parameter format"},
        {"test.calc.div", "null", nullptr, "incompatible parameter format"},
        {"test.calc.div", "[1,2]", nullptr, "incompatible parameter format"},
        {"test.calc.div", R"({"a": "7", "b": 2})", nullptr, "incompatible parameter format"},
        {"test.calc.div", R"({"a": 7.5, "b": 2})", nullptr, "incompatible parameter format"},
        {"test.calc.div", R"({"a": 9223372036854775808, "b": 2})", nullptr,
         "incompatible parameter format"},
        {"test.calc.mul", R"({"a": 1, "b": 2})", nullptr, "unsupport method"},
        {"test.calc.mul", "[1,2]", nullptr, "incompatible parameter format"},
        {"test.calc", R"({"a": 1, "b": 2})", nullptr, "unsupport method"},
        // The module keeps answering after a division by zero.
        {"test.calc.div", R"({"a": 9, "b": 3})", R"({"quotient":3,"remainder":0})", nullptr},
    };
    for (const auto& c : cases) {
        auto a = efmods::Handle(vtssjrpc::RPCRequest{c.method, 1, c.params});
        std::string label = std::string(c.method) + " " + c.params;
        if (c.result != nullptr) {
            // The message after << is built only when the expectation fails, and only then does
            // error hold a value to dereference.
            EXPECT_FALSE(a.error.has_value()) << label << ": " << a.error->message;
            EXPECT_EQ(a.result, c.result) << label;
            continue;
        }
        ASSERT_TRUE(a.error.has_value()) << label;
        if (std::string(c.error) != "*") {
            EXPECT_EQ(a.error->message, c.error) << label;
        } else {
            // "*" accepts any wording except the format error, so a division by zero must be
            // reported as something other than a parameter problem.
            EXPECT_NE(a.error->message, "incompatible parameter format") << label;
        }
    }
}

TEST(Calc, SettingsLoadOverDefaults) {
    const struct {
        const char* loaded;
        const char* saved;
    } cases[] = {
        {"", R"({"a":0,"b":10})"},
        {"not json", R"({"a":0,"b":10})"},
        {R"("")", R"({"a":0,"b":10})"},
        {R"({"a": 5})", R"({"a":5,"b":10})"},
        {R"({"a": -1, "b": 4})", R"({"a":-1,"b":4})"},
        {R"({"a": 3, "b": "x"})", R"({"a":0,"b":10})"},  // unreadable: defaults whole
    };
    // The defaults are a 0 and b 10. A missing member keeps its default, but one member of the
    // wrong type discards the whole load, so a 3 is lost as well. Save replaces whatever the
    // string held before.
    for (const auto& c : cases) {
        efmods::calcFeature calc;
        std::string text = c.loaded;
        calc.ConfigSerializer(efmods::ConfigOp::Load, text);
        std::string saved = "previous";
        calc.ConfigSerializer(efmods::ConfigOp::Save, saved);
        EXPECT_EQ(saved, c.saved) << c.loaded;
    }
}

}  // namespace
