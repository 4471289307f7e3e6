// Small ASCII text helpers for protocol text (header names, tokens).
#pragma once

#include <string>
#include <string_view>

namespace web::detail {

// Only A to Z are mapped; every other byte, including non-ASCII bytes, is returned unchanged, with
// no dependence on locale.
inline char LowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = LowerASCII(c);
    }
    return out;
}

// For example, "Content-Type" and "content-type" compare equal. Strings of different lengths
// return false before any byte is compared.
inline bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerASCII(a[i]) != LowerASCII(b[i])) {
            return false;
        }
    }
    return true;
}

// Only spaces and tabs are trimmed. An empty or all-blank input gives an empty view.
inline std::string_view TrimSpace(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// RFC 9110 token characters, as used in header and cookie names.
inline bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty string is not a token, and a single character outside the allowed set rejects the
// whole text.
inline bool IsToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!IsTokenChar(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace web::detail
