/*
 * Reads cookie values out of Cookie request headers and builds Set-Cookie header values. Parsing
 * rejects a value holding any byte validValueByte refuses, while formatting drops such bytes and
 * quotes the rest when needed. IMFFixdate renders Expires dates in GMT.
 */
#include "web/cookie.hpp"

#include <cstdio>

#include "web/text.hpp"

namespace web::detail {

namespace {

bool validValueByte(char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// One pair of surrounding quotes is removed before the check, so a quoted abc yields abc and two
// bare quotes yield an empty value. A lone quote stays and is rejected.
std::optional<std::string> parseValue(std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
    }
    for (char c : raw) {
        if (!validValueByte(c)) {
            return std::nullopt;
        }
    }
    return std::string(raw);
}

// Bytes a cookie value may not carry are dropped; a value with a space or a
// comma is quoted so that clients keep it whole.
std::string sanitizeValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (validValueByte(c)) {
            out += c;
        }
    }
    if (out.find_first_of(" ,") != std::string::npos) {
        out = "\"" + out + "\"";
    }
    return out;
}

// Drops control bytes, non-ASCII bytes and ';', so a path cannot add attributes of its own.
std::string sanitizePath(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c >= 0x20 && c < 0x7f && c != ';') {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Names compare case-sensitively after each pair is trimmed, and a name that is not a token never
// matches. A matching pair with a bad value is skipped and the search goes on, so "id=a\b; id=7"
// yields 7.
std::optional<std::string> FindCookie(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        size_t semi = header.find(';');
        std::string_view part = TrimSpace(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        size_t eq = part.find('=');
        if (eq == std::string_view::npos || part.substr(0, eq) != name || !IsToken(name)) {
            continue;
        }
        if (auto value = parseValue(part.substr(eq + 1))) {
            return value;
        }
    }
    return std::nullopt;
}

std::string IMFFixdate(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto secs = floor<seconds>(when);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    // c_encoding counts from Sunday as 0 and months count from 1, matching the tables' indexing.
    // The fixed form needs 29 bytes, well inside the buffer.
    hh_mm_ss hms{secs - day};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return text;
}

std::string FormatSetCookie(const Cookie& cookie) {
    if (!IsToken(cookie.name)) {
        return {};
    }
    std::string out = cookie.name + "=" + sanitizeValue(cookie.value);
    if (!cookie.path.empty()) {
        out += "; Path=" + sanitizePath(cookie.path);
    }
    if (cookie.expires) {
        out += "; Expires=" + IMFFixdate(*cookie.expires);
    }
    if (cookie.maxAge) {
        // Zero and negative ages are both written as Max-Age=0, e.g. -1 gives Max-Age=0.
        out += "; Max-Age=" + std::to_string(*cookie.maxAge > 0 ? *cookie.maxAge : 0);
    }
    if (cookie.httpOnly) {
        out += "; HttpOnly";
    }
    if (cookie.secure) {
        out += "; Secure";
    }
    return out;
}

}  // namespace web::detail
