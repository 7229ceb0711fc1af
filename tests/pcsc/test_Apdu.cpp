/*
 * Checks how commands and responses become bytes, and how bytes become hex text, without a reader
 * or card. The commands are short APDUs: a four-byte header, then an optional length byte with
 * data, then an optional Le byte.
 */
#include <pcsc-cpp/pcsc-cpp.h>

#include <gtest/gtest.h>

using namespace pcsc_cpp;

namespace {

byte_vector filled(std::size_t n)
{
    byte_vector v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Counts up from 0 and would wrap after 255, so a shifted or lost byte shows in a
        // comparison.
        v[i] = byte_type(i);
    }
    return v;
}

struct EncodingCase
{
    const char* name;
    std::size_t dataSize;
    uint16_t le;
    std::size_t encodedSize;
    int lastByte; // -1: no check
};

} // namespace

TEST(CommandApdu, encodingTable)
{
    // The sizes add up from the parts: 255 data bytes with Le make 4 + 1 + 255 + 1 = 261. Without
    // Le the last byte is the end of the data, or P2 when there is no data.
    const EncodingCase cases[] {
        {"header only", 0, CommandApdu::NO_LE, 4, 0x04},
        {"Le only", 0, 0x0A, 5, 0x0A},
        {"Le 256 is 00", 0, 256, 5, 0x00},
        {"Le 0 is 00", 0, 0, 5, 0x00},
        {"data only", 3, CommandApdu::NO_LE, 8, 0x02},
        {"data and Le", 2, 0x80, 8, 0x80},
        {"255 bytes and Le 256", 255, 256, 261, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandApdu apdu {0x01, 0x02, 0x03, 0x04, c.le, filled(c.dataSize)};
        const auto bytes = apdu.toBytes();
        ASSERT_EQ(bytes.size(), c.encodedSize);
        EXPECT_EQ(byte_vector(bytes.begin(), bytes.begin() + 4), (byte_vector {0x01, 0x02, 0x03, 0x04}));
        if (c.dataSize) {
            EXPECT_EQ(bytes[4], c.dataSize);
            EXPECT_EQ(byte_vector(bytes.begin() + 5, bytes.begin() + 5 + c.dataSize), filled(c.dataSize));
        }
        EXPECT_EQ(bytes.back(), c.lastByte);
    }
}

TEST(CommandApdu, refusesWhatShortApdusCannotCarry)
{
    // One length byte can say 255 at most, so 256 data bytes are the first size refused.
    const CommandApdu tooMuchData {0, 0xD6, 0, 0, CommandApdu::NO_LE, filled(256)};
    try {
        tooMuchData.toBytes();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Command chaining not supported");
    }
    // 256 is still allowed, coded as 00 in the table above; 257 is the first Le refused.
    const CommandApdu leTooLarge {0, 0xB0, 0, 0, 257, {}};
    try {
        leTooLarge.toBytes();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "LE larger than response size");
    }
}

TEST(ResponseApdu, toBytesAppendsStatusWord)
{
    EXPECT_EQ((ResponseApdu {0x90, 0x00, {0x01, 0x02}}.toBytes()), (byte_vector {0x01, 0x02, 0x90, 0x00}));
    EXPECT_EQ((ResponseApdu {0x90, 0x00, {}}.toBytes()), APDU_RESPONSE_OK);
}

TEST(Utils, bytes2hexstr)
{
    // Leading zeros stay and the letters are lower case, which other tests rely on when they
    // compare hex text.
    EXPECT_EQ(bytes2hexstr({0x00, 0x9F}), "009f");
    EXPECT_EQ(bytes2hexstr({0x0A, 0xFF}), "0aff");
    EXPECT_EQ(bytes2hexstr({}), "");
}
