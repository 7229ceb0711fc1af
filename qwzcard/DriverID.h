#pragma once

#include <pcsc-cpp/pcsc-cpp.h>

#include <string>

namespace qwzcard {

// Who the card belongs to, from the 143 bytes of EF Identification.
// Names are UTF-8, decoded from the code page the card gives for each.
class DriverID
{
public:
    static constexpr std::size_t IDENTIFICATION_SIZE = 143;

    explicit DriverID(const pcsc_cpp::byte_vector& cardData);

    std::string getCardNum() const { return cardNum; }
    // Only 'A'..'Z' and '0'..'9' of the card number, in order.
    std::string getFilteredCardNum() const;
    std::string getSurnames() const { return surnames; }
    std::string getPrenames() const { return prenames; }

private:
    std::string cardNum;
    std::string surnames;
    std::string prenames;
};

} // namespace qwzcard
