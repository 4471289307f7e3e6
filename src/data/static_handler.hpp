// GET /* (and HEAD): the embedded file tree as a static web server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/asset_embedded.hpp"
#include "web/web.hpp"

namespace data {

// Serves the request path from fs: a directory by its index.html when it
// has one, else by a listing; a file by its whole uncompressed content, or
// by one byte range. fs must outlive the handler.
web::Handler StaticHandler(const FS& fs = Assets());

// Content type for a file name, from its extension.
std::string_view ContentTypeFor(std::string_view name);

// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), in whole
// seconds since 1970 so that nothing depends on the width of time_t.
std::string FormatHTTPDate(int64_t unixSeconds);
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// One byte range of a representation of `size` bytes.
struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;
};
enum class RangeOutcome { Whole, Partial, Unsatisfiable };
struct RangeRequest {
    RangeOutcome outcome = RangeOutcome::Whole;
    ByteRange range;
};
// Reads a Range header value. Anything this server does not serve as one
// range (no header, other units, malformed, several ranges) is Whole.
RangeRequest ParseRange(std::string_view header, int64_t size);

}  // namespace data
