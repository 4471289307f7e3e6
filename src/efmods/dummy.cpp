/*
 * Implements the test division module. An RPC call's params are read as {"a","b"} into
 * calcTypeParams, the method must end in ".div", and Divide's quotient and remainder come back as
 * JSON. Settings load and save use the same {"a","b"} shape held in lastParam, which RPC calls
 * neither read nor change.
 */
#include "efmods/dummy.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace efmods {
namespace {

// Absent or null leaves dest as it was and succeeds. Floats, strings and unsigned values above the
// int64_t maximum fail, so a read never wraps.
bool readInteger(const nlohmann::json& obj, const char* key, int64_t& dest) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return true;
    }
    if (!it->is_number_integer()) {
        return false;
    }
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
    }
    dest = it->get<int64_t>();
    return true;
}

// Reads {"a", "b"} over p; members that are absent keep p's values. False,
// with p untouched, when text is not such an object.
bool readParams(const std::string& text, calcTypeParams& p) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) {
        return false;
    }
    calcTypeParams read = p;
    if (!readInteger(j, "a", read.A) || !readInteger(j, "b", read.B)) {
        return false;
    }
    p = read;
    return true;
}

}  // namespace

utils::Result<calcTypeRet> Divide(const calcTypeParams& p) {
    if (p.B == 0) {
        return utils::Fail("division by zero");
    }
    if (p.B == -1) {
        // Negating the most negative value overflows; its quotient by -1
        // wraps around to itself.
        return calcTypeRet{p.A == std::numeric_limits<int64_t>::min() ? p.A : -p.A, 0};
    }
    // Truncating C++ division: a=-7, b=2 gives quotient -3 and remainder -1.
    return calcTypeRet{p.A / p.B, p.A % p.B};
}

void calcFeature::ConfigSerializer(ConfigOp op, std::string& text) {
    if (op == ConfigOp::Load) {
        // Defaults used when the text is empty or malformed; members that are present override
        // them, so {"a":4} gives a=4, b=10.
        calcTypeParams p{0, 10};
        (void)readParams(text, p);
        lastParam = p;
        return;
    }
    text = nlohmann::json{{"a", lastParam.A}, {"b", lastParam.B}}.dump();
}

void calcFeature::Init(SystemBasics& basics) {
    rpcc_ = basics.client;
}

ModuleAnswer calcFeature::RPCHandler(EFContext& ctx) {
    // Starts from zero, so a request without "b" fails in Divide as division by zero. Params are
    // checked before the method name.
    calcTypeParams p;
    if (!readParams(ctx.Params(), p)) {
        return Failure("incompatible parameter format");
    }
    if (!ctx.MethodEndsWith(".div")) {
        return Failure("unsupport method");
    }
    auto ret = Divide(p);
    if (!ret) {
        return Failure(ret.error());
    }
    return Answer(
        nlohmann::json{{"quotient", ret->Quotient}, {"remainder", ret->Remainder}}.dump());
}

}  // namespace efmods
