// Fixed device paths (/switch, /tmp, /var/run, /etc, /proc/net/arp) go
// through DevicePath so that tests can move the whole tree under a
// directory of their own with MIVRA_ROOT. Unset, every path is used as is.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The root prefix, read once from the environment variable MIVRA_ROOT.
const std::string& RootPrefix();

// The path as the process must use it: RootPrefix() + path.
std::string DevicePath(std::string_view path);

}  // namespace utils
