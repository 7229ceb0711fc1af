/*
 * Builds synthetic 143-byte identification records and checks what DriverID makes of them: the
 * size check, the clean-up of spaces in names, the two forms of the card number and the decoding
 * of a name by the code page byte in front of it. The field offsets are kept in one helper, and
 * the expected names are UTF-8.
 */
#include "DriverID.h"

#include <gtest/gtest.h>

using qwzcard::DriverID;
using pcsc_cpp::byte_vector;

namespace {

// EF Identification: card number at 1..16, code page 65 + surnames 66..100,
// code page 101 + first names 102..136.
byte_vector identification(const std::string& cardNum, uint8_t surnameCodePage, const std::string& surnames,
                           uint8_t firstCodePage, const std::string& firstNames, char pad = ' ')
{
    // Bytes outside the fields stay 0xEE, so a getter that reads too far shows it in its result.
    // The card number gets no padding: after a number shorter than 16 characters comes 0xEE.
    byte_vector data(143, 0xEE);
    std::fill(data.begin() + 66, data.begin() + 101, byte_vector::value_type(pad));
    std::fill(data.begin() + 102, data.begin() + 137, byte_vector::value_type(pad));
    // The copies are unchecked. A name must fit its 35 bytes; a longer one spills into the bytes
    // behind its field.
    std::copy(cardNum.begin(), cardNum.end(), data.begin() + 1);
    data[65] = surnameCodePage;
    std::copy(surnames.begin(), surnames.end(), data.begin() + 66);
    data[101] = firstCodePage;
    std::copy(firstNames.begin(), firstNames.end(), data.begin() + 102);
    return data;
}

} // namespace

TEST(DriverID, sizeMustBe143)
{
    try {
        DriverID id(byte_vector(142));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "qwzcard::DriverID::DriverID(): Cannot construct object: Wrong card_data size: "
                               "Expected 143 , got 142");
    }
    EXPECT_THROW(DriverID(byte_vector(144)), std::runtime_error);
}

TEST(DriverID, namesLoseSurplusSpaces)
{
    const DriverID id(identification("DF12 3456-7890a1", 1, "  VAN   DER  BERG", 1, "ANNA MARIA"));
    EXPECT_EQ(id.getSurnames(), "VAN DER BERG");
    EXPECT_EQ(id.getPrenames(), "ANNA MARIA");
    EXPECT_EQ(id.getCardNum(), "DF12 3456-7890a1");
    // The space, the hyphen and the lower-case a are dropped; capitals and digits stay.
    EXPECT_EQ(id.getFilteredCardNum(), "DF12345678901");

    EXPECT_EQ(DriverID(identification("D", 1, "", 1, "")).getSurnames(), "");
    // NUL padding is data, not blanks.
    EXPECT_EQ(DriverID(identification("D", 1, "AB", 1, "C", '\0')).getSurnames(), std::string("AB") + std::string(33, '\0'));
}

TEST(DriverID, namesDecodedFromTheirCodePage)
{
    struct Case
    {
        uint8_t codePage;
        std::string stored;
        std::string utf8;
    };
    const Case cases[] {
        {1, "M\xDCLLER", "MÜLLER"},
        {2, "NOV\xC1K \xA9", "NOVÁK Š"}, // 8859-2
        {7, "\xC1\xC8\xD3", "ΑΘΣ"}, // Greek
        {5, "\xB8\xD0\xB0\xDD", "ИаАн"}, // Cyrillic
        {15, "\xA4", "€"},
        {0, "M\xDCLLER", "MÜLLER"}, // unnamed code page: read as Latin-1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        const DriverID id(identification("D", c.codePage, c.stored, c.codePage, c.stored));
        EXPECT_EQ(id.getSurnames(), c.utf8);
        EXPECT_EQ(id.getPrenames(), c.utf8);
    }
    // Each name has its own code page.
    const DriverID mixed(identification("D", 2, "\xA9", 1, "\xA9"));
    // Byte 0xA9 is Š in code page 2 and © in code page 1, so using one code page for both names
    // would fail here.
    EXPECT_EQ(mixed.getSurnames(), "Š");
    EXPECT_EQ(mixed.getPrenames(), "©");
}
