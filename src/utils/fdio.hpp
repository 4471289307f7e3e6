// Whole-buffer reads and writes on a file descriptor, resumed after signals
// and short counts. Failures carry the C library's text for errno, or
// "unexpected EOF" when the peer ends before the buffer is full.
#pragma once

#include <cstddef>
#include <string_view>

#include "utils/result.hpp"

namespace utils {

// Writes all of data to a file or pipe.
Status WriteAll(int fd, std::string_view data);

// Sends all of data on a socket; a peer that went away is an error, never
// SIGPIPE.
Status SendAll(int fd, std::string_view data);

// Reads exactly len bytes, however the peer splits them.
Status ReadFull(int fd, char* data, size_t len);

}  // namespace utils
