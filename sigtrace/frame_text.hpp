// The text of one backtrace frame, character for character what the C
// library's backtrace_symbols() makes of it, but written straight to the
// report instead of into memory from malloc().
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <stdint.h>

#include "fd_writer.hpp"

namespace sigtrace {

// printf's %p: "(nil)" for a null pointer.
inline void WritePointer(FdWriter& out, uintptr_t address) {
    if (address == 0) {
        out.text("(nil)");
        return;
    }
    out.text("0x").hex(address);
}

// printf's %#tx: no prefix for zero.
inline void WriteAlternateHex(FdWriter& out, uintptr_t value) {
    if (value != 0) {
        out.text("0x");
    }
    out.hex(value);
}

// "file(symbol+0xoffset) [0xaddress]"; without a symbol the offset is taken
// from the object's load bias, and without a file only "[0xaddress]" is left.
inline void WriteFrameText(FdWriter& out, void* frame) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(frame);
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(frame, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0' || map == nullptr) {
        out.text("[");
        WritePointer(out, address);
        out.text("]");
        return;
    }
    const bool named = info.dli_sname != nullptr;
    const uintptr_t base = named ? reinterpret_cast<uintptr_t>(info.dli_saddr) : map->l_addr;
    out.text(info.dli_fname).text("(");
    if (named) {
        out.text(info.dli_sname);
    }
    if (named || base != 0) {
        out.text(address >= base ? "+" : "-");
        WriteAlternateHex(out, address >= base ? address - base : base - address);
    }
    out.text(") [");
    WritePointer(out, address);
    out.text("]");
}

}  // namespace sigtrace
