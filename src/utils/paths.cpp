/*
 * Prefixes fixed device paths with the directory named by MIVRA_ROOT.
 */
#include "utils/paths.hpp"

#include <cstdlib>

namespace utils {

const std::string& RootPrefix() {
    // The variable is read once on first use; later changes to it are not seen.
    static const std::string prefix = [] {
        const char* v = std::getenv("MIVRA_ROOT");
        std::string p = v != nullptr ? v : "";
        // Trailing slashes are dropped so that /x/ plus /tmp gives /x/tmp; a value of / becomes
        // empty, leaving paths unchanged.
        while (!p.empty() && p.back() == '/') {
            p.pop_back();
        }
        return p;
    }();
    return prefix;
}

std::string DevicePath(std::string_view path) {
    std::string out = RootPrefix();
    out.append(path);
    return out;
}

}  // namespace utils
