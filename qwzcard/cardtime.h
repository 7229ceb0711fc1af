#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace qwzcard::time {

// Card time: whole seconds since 1970-01-01 00:00 UTC, unsigned 32-bit,
// big-endian.
using CardTime = std::array<uint8_t, 4>;

std::chrono::system_clock::time_point fromCardFormat(CardTime cardTime);

// The given time as card time, the fraction cut off; throws
// std::runtime_error for a time before 1970 or after 2106-02-07 06:28:15.
CardTime toCardFormat(std::chrono::system_clock::time_point time);

// toCardFormat(system_clock::now())
CardTime nowToCardFormat();

} // namespace qwzcard::time
