/*
 * Checks the conversion between system_clock and card time, which is four bytes with the unsigned
 * seconds since 1970, most significant byte first. Both ends of the range, the cut fraction and
 * the refusal of times outside it are covered.
 */
#include "cardtime.h"

#include <gtest/gtest.h>

using namespace qwzcard::time;
using namespace std::chrono;

namespace {

system_clock::time_point at(long long seconds, long long nanoseconds = 0)
{
    return system_clock::time_point {} + duration_cast<system_clock::duration>(seconds * 1s + nanoseconds * 1ns);
}

} // namespace

TEST(cardtime, fromCardFormat)
{
    EXPECT_EQ(fromCardFormat({0, 0, 0, 0}), system_clock::time_point {});
    EXPECT_EQ(fromCardFormat({0x5F, 0x5E, 0x10, 0x00}), at(1600000000));
    EXPECT_EQ(fromCardFormat({0xFF, 0xFF, 0xFF, 0xFF}), at(4294967295LL));
}

TEST(cardtime, toCardFormatCutsTheFraction)
{
    EXPECT_EQ(toCardFormat(at(1704067200, 700000000)), (CardTime {0x65, 0x92, 0x00, 0x80}));
    EXPECT_EQ(toCardFormat(at(0)), (CardTime {0, 0, 0, 0}));
    // The fraction must not count against the range: this is still second 4294967295, the last
    // that fits.
    EXPECT_EQ(toCardFormat(at(4294967295LL, 999999999)), (CardTime {0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(fromCardFormat(toCardFormat(at(1600000000, 5))), at(1600000000));
}

TEST(cardtime, refusesTimesOutsideTheRange)
{
    try {
        toCardFormat(at(4294967296LL));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "qwzcard::time::nowToCardFormat(): Current time too large to store as timestamp on card");
    }
    // A clock before 1970 must not wrap around to a far-future card time.
    EXPECT_THROW(toCardFormat(at(-1)), std::runtime_error);
    // Cutting toward zero would turn this into second 0 and let it pass.
    EXPECT_THROW(toCardFormat(at(0, -1)), std::runtime_error);
}

TEST(cardtime, nowIsInRange)
{
    // Card time has whole seconds, so the lower bound is floored too; otherwise a time from the
    // same second would fall below it.
    const auto before = floor<seconds>(system_clock::now());
    const auto now = fromCardFormat(nowToCardFormat());
    EXPECT_GE(now, before);
    EXPECT_LE(now, system_clock::now());
}
