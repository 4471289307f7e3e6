// The switch clock: wall-clock time kept as a signed 64-bit count of seconds
// (never time_t, which is 32 bits on the device), rendered and parsed with
// the C-library date conversions the firmware uses, in the "C" locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fwsim {

// The firmware's default rendering of SystemCurTime (two spaces after %b).
inline constexpr const char* kDefaultTimeFormat = "%a %b  %e %H:%M:%S %Y";

struct Clock {
    // Seconds added to the host's clock to give the switch's UTC time.
    int64_t offsetSeconds = 0;
    // A frozen clock always reads frozenAt (UTC seconds).
    bool frozen = false;
    int64_t frozenAt = 0;
    std::string format = kDefaultTimeFormat;
};

int64_t HostUtcSeconds();
int64_t SwitchUtcSeconds(const Clock& clock);
void SetSwitchUtc(Clock& clock, int64_t utcSeconds);

// Renders seconds since the epoch (already shifted into local time) with a
// subset of strftime: %a %b %d %e %H %M %S %T %Y %m %y %%. Other conversions
// are copied as written.
std::string FormatTime(int64_t seconds, std::string_view format);

// Reads "Mon Mar  1 12:00:00 2021" in either the firmware's rendering or
// the "%a %b %d %T %Y" form (any run of spaces between fields; the weekday
// is optional and not checked against the date).
std::optional<int64_t> ParseTime(std::string_view text);

// A zone offset text such as "+8", "-5", "0" or "+5:30", in seconds.
std::optional<int64_t> ParseZoneOffset(std::string_view text);

}  // namespace fwsim
