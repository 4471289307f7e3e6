// Closes and reopens TCP and UDP ports of the management processor with
// packet-filter rules. The rules live only in the kernel; the module keeps
// no list of them and stores no settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efmods/efmain.hpp"

namespace efmods {

struct PortOp {
    int64_t PortNo = 0;
    std::string Protocol;
};

class CPUPortAccessControl : public EFMod {
  public:
    void ConfigSerializer(ConfigOp op, std::string& text) override;
    void Init(SystemBasics& basics) override;
    ModuleAnswer RPCHandler(EFContext& ctx) override;

    // Runs one filter command per entry, in order, stopping at the first
    // that fails; rules added before it stay.
    static utils::Status Apply(const std::vector<PortOp>& list, bool add);

  private:
    vtssjrpc::ClientPtr rpcc_;
};

}  // namespace efmods
