// The wall clock, read from the C library by this program's own code.
//
// On 32-bit targets the C++ runtime's std::chrono::system_clock::now() was
// built with a 32-bit time_t and fails from January 2038 on; this project is
// built with a 64-bit time_t everywhere, so reading the clock here keeps
// token lifetimes and log stamps right past that date.
#pragma once

#include <chrono>

namespace utils {

std::chrono::system_clock::time_point WallClock();

}  // namespace utils
