// Local time for the report without the C library's time-zone lock.
//
// localtime_r() serialises on a lock inside the C library, so a signal that
// lands while the same thread is converting a time would deadlock the
// handler. Instead, the zone's UTC offsets are sampled once at load time,
// while calling the C library is still safe, into a table of spans; the
// handler only reads that table and does the calendar arithmetic itself.
#pragma once

#include <stdint.h>
#include <time.h>

#include "fd_writer.hpp"

namespace sigtrace {

inline constexpr int64_t kSecondsPerDay = 86400;

// UTC offset of local time at `utc` seconds since the epoch, from the C
// library. Not for use inside a signal handler unless nothing better exists.
inline bool LocalOffset(int64_t utc, int32_t* offset) {
    const time_t t = static_cast<time_t>(utc);
    if (static_cast<int64_t>(t) != utc) {
        return false;  // beyond a 32-bit time_t
    }
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) {
        return false;
    }
    *offset = static_cast<int32_t>(local.tm_gmtoff);
    return true;
}

// The zone's offsets over a window of time: each span starts at an instant
// and keeps its offset until the next span starts.
class ZoneTable {
  public:
    using OffsetFn = bool (*)(int64_t utc, int32_t* offset);

    // Probes every `step` seconds and narrows each change of offset down to
    // the second. Two changes closer together than `step` that cancel each
    // other out are missed; a week is far shorter than any real zone rule.
    void build(int64_t from, int64_t until, OffsetFn offsetAt, int64_t step = 7 * kSecondsPerDay) {
        count_ = 0;
        int32_t current = 0;
        if (!offsetAt(from, &current)) {
            return;
        }
        spans_[count_++] = Span{from, current};
        end_ = from;
        while (end_ < until) {
            const int64_t next = until - end_ < step ? until : end_ + step;
            int32_t offset = 0;
            if (!offsetAt(next, &offset)) {
                return;
            }
            if (offset == current) {
                end_ = next;
                continue;
            }
            if (count_ == kMaxSpans || !addChange(end_, next, current, offsetAt)) {
                return;
            }
            current = spans_[count_ - 1].offset;
        }
    }

    // False outside the window the table was built for.
    bool offsetAt(int64_t utc, int32_t* offset) const {
        if (count_ == 0 || utc < spans_[0].start || utc > end_) {
            return false;
        }
        int i = count_ - 1;
        while (spans_[i].start > utc) {
            --i;
        }
        *offset = spans_[i].offset;
        return true;
    }

  private:
    struct Span {
        int64_t start;
        int32_t offset;
    };

    // The offset is `before` at `same` and differs at `changed`: bisect to the
    // first second of the new offset and open a span there.
    bool addChange(int64_t same, int64_t changed, int32_t before, OffsetFn offsetAt) {
        while (changed - same > 1) {
            const int64_t middle = same + (changed - same) / 2;
            int32_t offset = 0;
            if (!offsetAt(middle, &offset)) {
                return false;
            }
            (offset == before ? same : changed) = middle;
        }
        int32_t after = 0;
        if (!offsetAt(changed, &after)) {
            return false;
        }
        spans_[count_++] = Span{changed, after};
        end_ = changed;
        return true;
    }

    static constexpr int kMaxSpans = 64;
    Span spans_[kMaxSpans] = {};
    int count_ = 0;
    int64_t end_ = 0;
};

// Writes `local` (seconds since the epoch, already shifted into local time)
// as strftime's "%Y-%m-%d %H:%M:%S" would.
inline void WriteTimestamp(FdWriter& out, int64_t local) {
    int64_t days = local / kSecondsPerDay;
    int64_t second = local % kSecondsPerDay;
    if (second < 0) {
        second += kSecondsPerDay;
        --days;
    }
    // Civil date from a day count (H. Hinnant's algorithm): eras of 400
    // years, each of 146097 days, counted from 0000-03-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    out.decimal(year).text("-").padded(static_cast<uint64_t>(month), 2).text("-");
    out.padded(static_cast<uint64_t>(day), 2).text(" ");
    out.padded(static_cast<uint64_t>(second / 3600), 2).text(":");
    out.padded(static_cast<uint64_t>(second / 60 % 60), 2).text(":");
    out.padded(static_cast<uint64_t>(second % 60), 2);
}

}  // namespace sigtrace
