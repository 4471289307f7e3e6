// The reporter's own replacements for C library calls it cannot make inside a
// signal handler, checked against those calls.
#include <execinfo.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sigtrace/fd_writer.hpp"
#include "sigtrace/frame_text.hpp"
#include "sigtrace/local_time.hpp"

namespace {

// Everything a function writes through an FdWriter, read back from a pipe
// (one for the whole run, far larger than anything written at once).
template <class Fn>
std::string Written(Fn fn) {
    static int ends[2] = {-1, -1};
    if (ends[0] < 0 && pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    sigtrace::FdWriter out(ends[1]);
    fn(out);
    out.flush();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

TEST(FdWriter, NumbersAndLongTextArriveWhole) {
    const int64_t values[] = {0, 7, -7, 1234567890123LL, INT64_MAX, INT64_MIN};
    for (int64_t v : values) {
        EXPECT_EQ(Written([v](sigtrace::FdWriter& out) { out.decimal(v); }), std::to_string(v));
    }
    EXPECT_EQ(Written([](sigtrace::FdWriter& out) { out.padded(5, 2).text(":").padded(123, 2); }),
              "05:123");
    EXPECT_EQ(Written([](sigtrace::FdWriter& out) { out.hex(0xdeadbeefULL); }), "deadbeef");
    // Several times the writer's buffer, so it is handed on in pieces.
    std::string longText;
    for (int i = 0; i < 500; ++i) {
        longText += std::to_string(i) + ",";
    }
    EXPECT_EQ(Written([&](sigtrace::FdWriter& out) { out.text(longText.c_str()); }), longText);
}

int gSomeData = 1;

__attribute__((noinline)) std::vector<void*> CaptureFrames() {
    void* frames[32];
    const int n = backtrace(frames, 32);
    return std::vector<void*>(frames, frames + n);
}

TEST(FrameText, MatchesBacktraceSymbols) {
    std::vector<void*> addresses = CaptureFrames();
    addresses.push_back(reinterpret_cast<void*>(&CaptureFrames));
    // Integer arithmetic: GCC at -O2 rejects pointer arithmetic on a function.
    const uintptr_t getpidAt = reinterpret_cast<uintptr_t>(&getpid);
    addresses.push_back(reinterpret_cast<void*>(getpidAt + 3));
    addresses.push_back(reinterpret_cast<void*>(getpidAt - 1));
    addresses.push_back(&gSomeData);
    addresses.push_back(nullptr);
    addresses.push_back(reinterpret_cast<void*>(0x10));
    addresses.push_back(reinterpret_cast<void*>(~uintptr_t{0} - 7));
    char** expected = backtrace_symbols(addresses.data(), static_cast<int>(addresses.size()));
    ASSERT_NE(expected, nullptr);
    for (size_t i = 0; i < addresses.size(); ++i) {
        void* a = addresses[i];
        EXPECT_EQ(Written([a](sigtrace::FdWriter& out) { sigtrace::WriteFrameText(out, a); }),
                  expected[i])
            << "address " << a;
    }
    free(expected);
}

std::string Strftime(time_t t, bool local) {
    struct tm fields {};
    if ((local ? localtime_r(&t, &fields) : gmtime_r(&t, &fields)) == nullptr) {
        return "conversion failed";
    }
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

std::string Timestamp(int64_t local) {
    return Written([local](sigtrace::FdWriter& out) { sigtrace::WriteTimestamp(out, local); });
}

TEST(Timestamp, FormatsLikeStrftime) {
    const int64_t instants[] = {
        0,
        -1,
        951782400,  // 2000-02-29
        951868799,  // 2000-02-29 23:59:59
        2147483647,
        2147483648,    // either side of the 32-bit limit
        4107542400,    // 2100-03-01, not a leap year before it
        -2208988800,   // 1900-01-01
        253402300799,  // 9999-12-31 23:59:59
    };
    for (int64_t t : instants) {
        EXPECT_EQ(Timestamp(t), Strftime(static_cast<time_t>(t), false)) << t;
    }
}

// Sets TZ for the test's duration and puts it back afterwards.
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        old_ = hadOld_ ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (hadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    bool hadOld_ = false;
    std::string old_;
};

constexpr int64_t kFrom = 1704067200 - 2 * 86400;  // two days before 2024
constexpr int64_t kUntil = kFrom + 6 * 366 * 86400;

// First second at which the C library's offset differs from the one at
// `before`, given that it differs at `after`.
int64_t FirstSecondOfChange(int64_t before, int64_t after) {
    int32_t old = 0;
    EXPECT_TRUE(sigtrace::LocalOffset(before, &old));
    while (after - before > 1) {
        const int64_t middle = before + (after - before) / 2;
        int32_t offset = 0;
        EXPECT_TRUE(sigtrace::LocalOffset(middle, &offset));
        (offset == old ? before : after) = middle;
    }
    return after;
}

// The report's time at `t` from the table, or why there is none.
std::string TableTime(const sigtrace::ZoneTable& table, int64_t t) {
    int32_t offset = 0;
    if (!table.offsetAt(t, &offset)) {
        return "outside the table";
    }
    return Timestamp(t + offset);
}

TEST(ZoneTable, AgreesWithTheCLibraryAcrossChangesOfOffset) {
    constexpr int64_t kStep = 12 * 3600 + 7;
    const char* zones[] = {
        "UTC0",
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "AEST-10AEDT,M10.1.0,M4.1.0/3",          // summer time across the new year
        "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // a half-hour change
        "<+0545>-5:45",
        "EST5EDT,M3.2.0,M11.1.0",
    };
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        ZoneScope scope(zone);
        sigtrace::ZoneTable table;
        table.build(kFrom, kUntil, sigtrace::LocalOffset);
        int changes = 0;
        int32_t previous = 0;
        ASSERT_TRUE(sigtrace::LocalOffset(kFrom, &previous));
        for (int64_t t = kFrom; t <= kUntil; t += kStep) {
            ASSERT_EQ(TableTime(table, t), Strftime(static_cast<time_t>(t), true)) << t;
            int32_t offset = 0;
            ASSERT_TRUE(sigtrace::LocalOffset(t, &offset));
            if (offset != previous) {
                ++changes;
                const int64_t change = FirstSecondOfChange(t - kStep, t);
                for (int64_t s = change - 2; s <= change + 2; ++s) {
                    ASSERT_EQ(TableTime(table, s), Strftime(static_cast<time_t>(s), true)) << s;
                }
            }
            previous = offset;
        }
        // Six years of a zone with summer time hold twelve changes.
        EXPECT_TRUE(changes == 0 || changes == 12) << changes;
        EXPECT_EQ(TableTime(table, kFrom - 1), "outside the table");
        EXPECT_EQ(TableTime(table, kUntil + 1), "outside the table");
    }
}

}  // namespace
