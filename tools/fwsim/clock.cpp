/*
 * Converts between a signed 64-bit count of seconds and calendar text, and works out the switch's
 * UTC time from the host clock. FormatTime splits the seconds into a civil date and time using
 * floor division and std::chrono's calendar types, then expands each %-conversion from that one
 * breakdown. ParseTime splits text on spaces, checks each field on its own, and rebuilds seconds
 * from a year_month_day plus the time of day. SwitchUtcSeconds and SetSwitchUtc share the Clock's
 * offset and frozen value.
 */
#include "clock.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "utils/clock.hpp"

namespace fwsim {
namespace {

namespace chr = std::chrono;

// Indexed by the C weekday encoding, which has 0 for Sunday, as toCivil stores it.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month minus one. monthIndex matches these names exactly, so case matters when
// parsing.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One broken-down instant. Hour, minute and second stay within 0..23, 0..59 and 0..59 because
// toCivil derives them from a non-negative remainder.
struct Civil {
    int year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
    unsigned weekday;
    int64_t hour, minute, second;
};

// Division that rounds toward negative infinity: floorDiv(-1, 86400) is 0 - 1 = -1, where plain
// division gives 0.
int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

Civil toCivil(int64_t seconds) {
    // Floor division keeps the remainder non-negative for times before the epoch: -1 gives day -1
    // and rest 86399, which is 1969-12-31 23:59:59.
    int64_t days = floorDiv(seconds, 86400);
    int64_t rest = seconds - days * 86400;
    chr::sys_days sd{chr::days{days}};
    chr::year_month_day ymd{sd};
    chr::weekday wd{sd};
    return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                 wd.c_encoding(), rest / 3600,           rest / 60 % 60,
                 rest % 60};
}

// Pads only one-digit values: 7 becomes "07" or " 7", while 2021 is returned whole.
std::string twoDigits(int64_t v, char pad) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? std::string(1, pad) + s : s;
}

std::string conversion(char c, const Civil& t) {
    switch (c) {
        case 'a':
            return kWeekdays[t.weekday];
        case 'b':
            return kMonths[t.month - 1];
        case 'd':
            return twoDigits(t.day, '0');
        case 'e':
            return twoDigits(t.day, ' ');
        case 'm':
            return twoDigits(t.month, '0');
        case 'H':
            return twoDigits(t.hour, '0');
        case 'M':
            return twoDigits(t.minute, '0');
        case 'S':
            return twoDigits(t.second, '0');
        case 'T':
            return twoDigits(t.hour, '0') + ":" + twoDigits(t.minute, '0') + ":" +
                   twoDigits(t.second, '0');
        case 'Y':
            return std::to_string(t.year);
        case 'y':
            // Adding 100 before the second modulo keeps negative years within 0..99: year -5 gives
            // -5 + 100 = 95.
            return twoDigits(((t.year % 100) + 100) % 100, '0');
        case '%':
            return "%";
        default:
            // Unknown conversions are copied with their percent sign, so "%Z" stays "%Z".
            return std::string("%") + c;
    }
}

// Splits on runs of spaces and drops empty fields, so "Mar  1" gives "Mar" and "1". Only the space
// character separates fields; tabs stay inside them.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && text[i] != ' ') {
            ++i;
        }
        if (i > start) {
            out.push_back(text.substr(start, i - start));
        }
    }
    return out;
}

std::optional<int64_t> number(std::string_view s) {
    // The first-character test rejects a sign, which from_chars would accept in "-5". Trailing
    // text and values beyond int64_t also fail.
    if (s.empty() || s[0] < '0' || s[0] > '9') {
        return std::nullopt;
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::optional<unsigned> monthIndex(std::string_view name) {
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (name == kMonths[i]) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// "hh:mm:ss" in seconds of the day.
std::optional<int64_t> timeOfDay(std::string_view s) {
    // Fixed width only, so "9:00:00" is refused. "12:34:56" gives 12*3600 + 34*60 + 56 = 45296.
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') {
        return std::nullopt;
    }
    auto h = number(s.substr(0, 2));
    auto m = number(s.substr(3, 2));
    auto sec = number(s.substr(6, 2));
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) {
        return std::nullopt;
    }
    return *h * 3600 + *m * 60 + *sec;
}

}  // namespace

int64_t HostUtcSeconds() {
    return chr::duration_cast<chr::seconds>(utils::WallClock().time_since_epoch()).count();
}

int64_t SwitchUtcSeconds(const Clock& clock) {
    // A frozen clock ignores the host clock entirely. Otherwise the offset makes the time advance
    // along with the host's.
    return clock.frozen ? clock.frozenAt : HostUtcSeconds() + clock.offsetSeconds;
}

void SetSwitchUtc(Clock& clock, int64_t utcSeconds) {
    // Sets both the frozen value and the offset, so the clock reads utcSeconds at once whether it
    // is frozen or not.
    clock.frozenAt = utcSeconds;
    clock.offsetSeconds = utcSeconds - HostUtcSeconds();
}

std::string FormatTime(int64_t seconds, std::string_view format) {
    Civil t = toCivil(seconds);
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        // A lone % at the end of the format has no conversion letter after it and is copied as is.
        if (format[i] == '%' && i + 1 < format.size()) {
            out += conversion(format[++i], t);
        } else {
            out += format[i];
        }
    }
    return out;
}

std::optional<int64_t> ParseTime(std::string_view text) {
    auto f = fields(text);
    // Example: "Mon Mar  1 12:00:00 2021" has five fields. Dropping "Mon" leaves month 3, day 1,
    // 43200 seconds and year 2021.
    if (f.size() == 5) {
        f.erase(f.begin());  // the weekday name follows from the date
    }
    if (f.size() != 4) {
        return std::nullopt;
    }
    auto month = monthIndex(f[0]);
    auto day = number(f[1]);
    auto tod = timeOfDay(f[2]);
    auto year = number(f[3]);
    if (!month || !day || !tod || !year || *year < 1970 || *year > 9999) {
        return std::nullopt;
    }
    chr::year_month_day ymd{chr::year{int(*year)}, chr::month{*month},
                            chr::day{unsigned(*day > 0 && *day < 32 ? *day : 0)}};
    if (!ymd.ok()) {
        return std::nullopt;
    }
    // Days since the epoch times 86400, plus the time of day. For 2021-03-01 12:00:00 that is
    // 18687 * 86400 + 43200 = 1614600000.
    return int64_t{chr::sys_days{ymd}.time_since_epoch().count()} * 86400 + *tod;
}

std::optional<int64_t> ParseZoneOffset(std::string_view text) {
    int64_t sign = 1;
    // An optional leading sign applies to hours and minutes together: "-5:30" gives -(5*3600 +
    // 30*60) = -19800.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        text.remove_prefix(1);
    }
    std::string_view minutesText;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        minutesText = text.substr(colon + 1);
        text = text.substr(0, colon);
        // Minutes, when present, must be exactly two digits. Without a colon they count as zero.
        if (minutesText.size() != 2) {
            return std::nullopt;
        }
    }
    auto hours = number(text);
    auto minutes = minutesText.empty() ? std::optional<int64_t>(0) : number(minutesText);
    // Hours above 14 are refused, as are minutes above 59.
    if (!hours || !minutes || *hours > 14 || *minutes > 59) {
        return std::nullopt;
    }
    return sign * (*hours * 3600 + *minutes * 60);
}

}  // namespace fwsim
