// Raw JSON text handling: members are kept exactly as they arrived, so they
// are located by their byte span in text that has been validated as a whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils::rawjson {

// True when text is one complete, valid JSON value.
bool Valid(std::string_view text);

// Removes insignificant white space from valid JSON text; members, numbers
// and strings stay exactly as written.
std::string Compact(std::string_view validText);

// Span of a member's value in valid JSON text whose top level is an object.
// With duplicate keys the last one counts. Nullopt when the text is not an
// object or has no such member.
std::optional<std::string_view> Member(std::string_view validText, std::string_view key);

// The text of a JSON string literal for s (quotes, backslashes and control
// characters escaped; invalid UTF-8 replaced).
std::string Quote(std::string_view s);

}  // namespace utils::rawjson
