/*
 * Checks the names of the reader states and how an event state from PC/SC becomes a flag set and
 * then text. The Reader objects have a null context, as only their stored flags are looked at.
 */
#include <pcsc-cpp/pcsc-cpp.h>

#include <gtest/gtest.h>

using namespace pcsc_cpp;

TEST(Reader, statusNames)
{
    const char* const names[] {"UNAWARE",   "PCSC_IGNORE", "CHANGED", "UNKNOWN", "UNAVAILABLE", "EMPTY",
                               "PRESENT",   "ATRMATCH",    "EXCLUSIVE", "INUSE", "MUTE",        "UNPOWERED"};
    // Ties the length of the name table to the enum, so a new status fails to compile here until
    // the table is extended.
    static_assert(Reader::_ == 12);
    for (int i = 0; i < Reader::_; ++i) {
        EXPECT_EQ(readerStatusName(Reader::Status(i)), names[i]);
    }
    EXPECT_EQ(readerStatusName(Reader::_), "");
}

TEST(Reader, flagsFromEventState)
{
    EXPECT_EQ(Reader(nullptr, "r", {}, flagSetFromReaderState(0)).statusString(), "UNAWARE");
    // The upper 16 bits are pcsc-lite's event counter.
    EXPECT_EQ(Reader(nullptr, "r", {}, flagSetFromReaderState(0x00010022)).statusString(), "CHANGED,PRESENT");
    // 0x07FF sets the low eleven bits, one for each name except UNAWARE, which stands for no bit
    // at all.
    EXPECT_EQ(Reader(nullptr, "r", {}, flagSetFromReaderState(0x07FF)).statusString(),
              "PCSC_IGNORE,CHANGED,UNKNOWN,UNAVAILABLE,EMPTY,PRESENT,ATRMATCH,EXCLUSIVE,INUSE,MUTE,UNPOWERED");
}

TEST(Reader, statusStringOrderAndEmpty)
{
    flag_set<Reader::Status> flags;
    EXPECT_EQ(Reader(nullptr, "r", {}, flags).statusString(), "");
    // Set out of order on purpose: the text follows the order of the enum, not the order of
    // setting.
    flags.set(Reader::INUSE).set(Reader::CHANGED).set(Reader::PRESENT);
    const Reader reader(nullptr, "r", {}, flags);
    EXPECT_EQ(reader.statusString(), "CHANGED,PRESENT,INUSE");
    EXPECT_TRUE(reader.isCardPresent());
    // Reader::_ is one past the last status, so it is no valid flag.
    EXPECT_THROW(flags.set(Reader::_), std::out_of_range);
}
