/*
 * Scans JSON text by hand so that values can be returned as the exact bytes they arrived in, using
 * nlohmann::json only to validate whole texts, decode escaped keys and quote strings. The skip
 * helpers return the index just past a string, a value or white space, and Compact and Member are
 * built from them, so both expect text that Valid has accepted.
 */
#include "utils/rawjson.hpp"

#include <nlohmann/json.hpp>

namespace utils::rawjson {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view t, size_t i) {
    while (i < t.size() && isSpace(t[i])) {
        ++i;
    }
    return i;
}

// Index just past the string literal that starts at i.
size_t skipString(std::string_view t, size_t i) {
    for (++i; i < t.size(); ++i) {
        // A backslash skips the character after it, so an escaped quote does not end the string;
        // unterminated text ends at the end of input.
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == '"') {
            return i + 1;
        }
    }
    return t.size();
}

// Index just past the value that starts at i (the text is known valid).
size_t skipValue(std::string_view t, size_t i) {
    if (t[i] == '"') {
        return skipString(t, i);
    }
    if (t[i] == '{' || t[i] == '[') {
        // Brackets inside strings are skipped along with the string, so {"a":"}"} ends at its
        // final brace; braces and square brackets are counted together by depth alone.
        int depth = 0;
        while (i < t.size()) {
            char c = t[i];
            if (c == '"') {
                i = skipString(t, i);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    return i + 1;
                }
            }
            ++i;
        }
        return t.size();
    }
    // Numbers, true, false and null end at white space, a comma or a closing bracket.
    while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') {
        ++i;
    }
    return i;
}

std::string decodeKey(std::string_view literal) {
    if (literal.find('\\') == std::string_view::npos) {
        return std::string(literal.substr(1, literal.size() - 2));
    }
    auto j = nlohmann::json::parse(literal, nullptr, false);
    return j.is_string() ? j.get<std::string>() : std::string();
}

}  // namespace

bool Valid(std::string_view text) {
    return nlohmann::json::accept(text);
}

std::string Compact(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        if (t[i] == '"') {
            size_t end = skipString(t, i);
            out.append(t.substr(i, end - i));
            i = end;
        } else {
            // Outside strings every space, tab, CR and LF is dropped; strings are copied whole,
            // spaces included.
            if (!isSpace(t[i])) {
                out.push_back(t[i]);
            }
            ++i;
        }
    }
    return out;
}

std::optional<std::string_view> Member(std::string_view t, std::string_view key) {
    size_t i = skipSpace(t, 0);
    if (i >= t.size() || t[i] != '{') {
        return std::nullopt;
    }
    std::optional<std::string_view> found;
    i = skipSpace(t, i + 1);
    while (i < t.size() && t[i] == '"') {
        size_t keyEnd = skipString(t, i);
        std::string name = decodeKey(t.substr(i, keyEnd - i));
        // Skips space after the key, the colon, then space before the value.
        size_t valStart = skipSpace(t, skipSpace(t, keyEnd) + 1);  // past ':'
        size_t valEnd = skipValue(t, valStart);
        // Later matches overwrite earlier ones, so the last duplicate wins; nested objects are
        // never searched.
        if (name == key) {
            found = t.substr(valStart, valEnd - valStart);
        }
        i = skipSpace(t, valEnd);
        if (i < t.size() && t[i] == ',') {
            i = skipSpace(t, i + 1);
        }
    }
    return found;
}

std::string Quote(std::string_view s) {
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    return nlohmann::json(std::string(s))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace utils::rawjson
