// A test module that divides two integers; it exercises dispatch and the
// settings store from end to end.
#pragma once

#include <cstdint>
#include <string>

#include "efmods/efmain.hpp"

namespace efmods {

struct calcTypeParams {
    int64_t A = 0;  // "a"
    int64_t B = 0;  // "b"
};

struct calcTypeRet {
    int64_t Quotient = 0;   // "quotient"
    int64_t Remainder = 0;  // "remainder"
};

class calcFeature : public EFMod {
  public:
    void ConfigSerializer(ConfigOp op, std::string& text) override;
    void Init(SystemBasics& basics) override;
    ModuleAnswer RPCHandler(EFContext& ctx) override;

    const calcTypeParams& LastParam() const { return lastParam; }

  private:
    // Set only by the settings load, written by the settings save; both run
    // under the settings store's lock.
    calcTypeParams lastParam;
    vtssjrpc::ClientPtr rpcc_;
};

// Truncating division; the quotient of the most negative value by -1 is
// that value itself. Fails on division by zero.
utils::Result<calcTypeRet> Divide(const calcTypeParams& p);

}  // namespace efmods
