// Decoders for the parts of a request that carry values: query strings and
// urlencoded bodies, media types with parameters, multipart/form-data bodies.
// All of them read outside bytes, so none of them throws and all of them
// accept only what they can decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"
#include "web/web.hpp"

namespace web::detail {

using Values = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y" in order, percent-decoded with "+" as a space. A pair with a
// broken escape is left out, the others are kept.
Values ParseQuery(std::string_view text);
std::optional<std::string> FirstValue(const Values& values, std::string_view key);

// A percent-decoded path; nothing when an escape is broken.
std::optional<std::string> DecodePath(std::string_view encoded);

struct MediaType {
    std::string type;  // lower case, without parameters
    Values params;     // names in lower case, values unquoted
    std::string Param(std::string_view name) const;
};
MediaType ParseMediaType(std::string_view value);

struct FormData {
    Values values;
    std::vector<std::pair<std::string, UploadedFile>> files;  // field name, file
};

// A multipart/form-data body split at `boundary`; 400 when it is malformed.
utils::Result<FormData> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace web::detail
