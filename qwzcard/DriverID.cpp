/*
 * Cuts the card number and the two names out of the raw identification bytes. The constructor
 * checks the total size first, and the fixed offsets used afterwards depend on that check.
 */
#include "DriverID.h"

#include "codepages.h"

#include <regex>
#include <stdexcept>

namespace qwzcard {

namespace {

constexpr std::size_t CARD_NUMBER_POS = 1;
constexpr std::size_t CARD_NUMBER_LEN = 16;
constexpr std::size_t SURNAME_CODEPAGE_POS = 65;
constexpr std::size_t FIRSTNAME_CODEPAGE_POS = 101;
constexpr std::size_t NAME_LEN = 35;

// Leading and trailing runs leave group 1 unmatched and vanish, while an inner run of two or more
// shrinks to the one captured space: "  A   B " becomes "A B".
std::string cleanSpaces(const std::string& text)
{
    static const std::regex SURPLUS_SPACES("^ +| +$|( ) +");
    return std::regex_replace(text, SURPLUS_SPACES, "$1");
}

// The byte at codePagePos names the code page and the 35 bytes after it are the text. For the
// surname that is 65 and 66 to 100, directly before the next code page byte at 101.
std::string name(const pcsc_cpp::byte_vector& data, std::size_t codePagePos)
{
    const std::string raw(data.begin() + codePagePos + 1, data.begin() + codePagePos + 1 + NAME_LEN);
    return cleanSpaces(codepages::toUtf8(data[codePagePos], raw));
}

} // namespace

DriverID::DriverID(const pcsc_cpp::byte_vector& cardData)
{
    if (cardData.size() != IDENTIFICATION_SIZE) {
        throw std::runtime_error("qwzcard::DriverID::DriverID(): Cannot construct object: Wrong card_data size: "
                                 "Expected "
                                 + std::to_string(IDENTIFICATION_SIZE) + " , got " + std::to_string(cardData.size()));
    }
    cardNum.assign(cardData.begin() + CARD_NUMBER_POS, cardData.begin() + CARD_NUMBER_POS + CARD_NUMBER_LEN);
    surnames = name(cardData, SURNAME_CODEPAGE_POS);
    prenames = name(cardData, FIRSTNAME_CODEPAGE_POS);
}

// "AB 12-c3" gives "AB123": lowercase letters are dropped, not converted.
std::string DriverID::getFilteredCardNum() const
{
    std::string filtered;
    for (const char c : cardNum) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            filtered += c;
        }
    }
    return filtered;
}

} // namespace qwzcard
