/*
 * Standard padded base64 through OpenSSL's block functions, with decoding limited to text that
 * re-encodes to exactly the same characters.
 */
#include "utils/base64.hpp"

#include <openssl/evp.h>

namespace utils {

std::string Base64Encode(std::string_view bytes) {
    // Four output characters per started group of three bytes: 5 bytes give 8 characters. The NUL
    // that EVP_EncodeBlock appends lands in the string's terminator slot.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    // EVP_DecodeBlock tolerates surrounding white space and ignores
    // padding; insist on the canonical form instead.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=';
        if (!ok) {
            return std::nullopt;
        }
    }
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        // Only one or two trailing = count as padding; an = anywhere earlier fails the next test.
        pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts three bytes for every group, padding included, so the padding count
    // is subtracted: TWE= gives n 3, pad 1, two bytes.
    out.resize(static_cast<size_t>(n) - pad);
    // Reject non-canonical trailing bits, as a strict decoder does.
    if (Base64Encode(out) != text) {
        return std::nullopt;
    }
    return out;
}

}  // namespace utils
