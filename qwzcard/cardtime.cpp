/*
 * Converts between system clock times and the four-byte time on the card, with range checks only
 * on the way to the card, since every four-byte value is a valid time.
 */
#include "cardtime.h"

#include "byteorder.h"

#include <stdexcept>

namespace qwzcard::time {

using std::chrono::system_clock;

system_clock::time_point fromCardFormat(CardTime cardTime)
{
    // Bytes 00 00 0E 10 are 3600 seconds, 01:00 UTC on the first day of 1970.
    const auto seconds = byteorder_be_to_u32_native(cardTime.data());
    return system_clock::time_point {} + std::chrono::seconds(seconds);
}

CardTime toCardFormat(system_clock::time_point time)
{
    const auto sinceEpoch = time - system_clock::time_point {};
    // A clock set before 1970 would wrap around into a time far in the future.
    if (sinceEpoch < system_clock::duration::zero()) {
        throw std::runtime_error(
            "qwzcard::time::nowToCardFormat(): Current time before 1970, cannot store as timestamp on card");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    // The limit itself still fits; one second more would be cut to 0 by the cast below.
    if (seconds > 0xFFFFFFFFLL) {
        throw std::runtime_error(
            "qwzcard::time::nowToCardFormat(): Current time too large to store as timestamp on card");
    }
    // Stored little-endian, then reversed: big-endian on every processor.
    const uint32_t le = byteorder_ne_to_u32_le(static_cast<uint32_t>(seconds));
    CardTime bytes;
    // 3600 lies in memory as 10 0E 00 00 and comes out as 00 00 0E 10.
    for (unsigned i = 0; i < 4; ++i) {
        bytes[3 - i] = reinterpret_cast<const uint8_t*>(&le)[i];
    }
    return bytes;
}

CardTime nowToCardFormat()
{
    return toCardFormat(system_clock::now());
}

} // namespace qwzcard::time
