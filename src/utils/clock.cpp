/*
 * Reads CLOCK_REALTIME directly and converts its seconds and nanoseconds to a system_clock time
 * point; the assertion stops the build when time_t is narrower than 64 bits.
 */
#include "utils/clock.hpp"

#include <ctime>

namespace utils {

static_assert(sizeof(std::time_t) >= 8, "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

std::chrono::system_clock::time_point WallClock() {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto sinceEpoch = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

}  // namespace utils
