// The process log: one record per call, stamped with the local date and time,
// written to a size-bounded live file that is rotated into a single backup.
// Before Open succeeds, records go to standard error.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/result.hpp"

namespace qlog {

// Live file size at which the next record first rotates it.
inline constexpr int64_t kRotateBytes = 128000;

// Opens (creating, appending) the live log and makes it the destination.
utils::Status Open(const std::string& path);

// Closes the size-check handle; called once when the main task ends.
void Close();

// Writes one record: the stamp, then text, then a newline unless text
// already ends with one.
void Write(std::string_view text);

// The fixed backup path (under the root prefix).
std::string BackupPath();

namespace detail {

// A record's stamp for the given time, in local time, with its trailing space.
std::string Stamp(int64_t secondsSinceEpoch);

inline void append(std::ostringstream& out, const utils::Error& e) {
    out << e.message;
}
inline void append(std::ostringstream& out, bool b) {
    out << (b ? "true" : "false");
}
inline void append(std::ostringstream& out, char c) {
    out << c;
}
inline void append(std::ostringstream& out, signed char c) {
    out << static_cast<int>(c);
}
inline void append(std::ostringstream& out, unsigned char c) {
    out << static_cast<unsigned>(c);
}
template <class T>
void append(std::ostringstream& out, const T& v) {
    out << v;
}

}  // namespace detail

// Operands in their default text form, separated by single spaces.
template <class... Args>
void Println(const Args&... args) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " "), detail::append(out, args), first = false), ...);
    out << '\n';
    Write(out.str());
}

// printf-style formatting; a newline is appended unless the text ends in one.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qlog
