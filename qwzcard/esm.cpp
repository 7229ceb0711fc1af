/*
 * Turns single EFs into the records that make up a download file. Each record is the file
 * identifier, a type byte, a two-byte length and the content. A signed EF yields two records under
 * the same identifier, data first and then the card's signature. The functions use the caller's
 * transaction guard and expect the right directory to be selected already.
 */
#include "esm.h"

#include "byteorder.h"
#include "fs.h"

#include <cstring>
#include <stdexcept>

namespace qwzcard::esm {

using pcsc_cpp::byte_vector;
using pcsc_cpp::CommandApdu;

namespace {

// Completes a message whose caller has already written the opening "(SW1: 0x", so it starts with
// bare hex digits and closes the parenthesis.
std::string statusTail(const pcsc_cpp::ResponseApdu& response)
{
    return pcsc_cpp::bytes2hexstr({response.sw1}) + ", SW2: 0x" + pcsc_cpp::bytes2hexstr({response.sw2})
        + ", bytes: " + pcsc_cpp::bytes2hexstr(response.toBytes()) + ")";
}

// Only 90 00 counts as success; every other status makes the signed download throw.
bool isOk(const pcsc_cpp::ResponseApdu& response)
{
    return response.sw1 == 0x90 && response.sw2 == 0x00;
}

} // namespace

// With a two-byte identifier, a 10-byte value gives 2 + 1 + 2 + 10 = 15 bytes, and its length is
// stored as 00 0A. An empty value gives a record of length 0.
byte_vector createTLV(const byte_vector& fileId, const byte_vector& value, bool signature)
{
    byte_vector record = fileId;
    record.push_back(signature ? TLV_TYPE_SIGNATURE : TLV_TYPE_DATA);
    // The length field has two bytes: 65535 fits, while 65536 would be stored as 0.
    if (value.size() > 0xFFFF) {
        throw std::runtime_error("qwzcard::esm::createTLV(): Cannot write length of data: too large");
    }
    const uint16_t length = byteorder_ne_to_u16_be(static_cast<uint16_t>(value.size()));
    uint8_t lengthBytes[2];
    std::memcpy(lengthBytes, &length, sizeof lengthBytes);
    record.insert(record.end(), lengthBytes, lengthBytes + 2);
    record.insert(record.end(), value.begin(), value.end());
    return record;
}

byte_vector downloadESMEntryUnsigned(pcsc_cpp::SmartCard& card, pcsc_cpp::SmartCard::TransactionGuard& guard,
                                     const byte_vector& fileId, size_t length)
{
    pcsc_cpp_qwz::fs::selectEFUnderDF(card, fileId, guard);
    return createTLV(fileId, pcsc_cpp_qwz::fs::readEFBinary(card, guard, length), false);
}

byte_vector downloadESMEntryUnsignedIgnoreEFSelectError(pcsc_cpp::SmartCard& card,
                                                        pcsc_cpp::SmartCard::TransactionGuard& guard,
                                                        const byte_vector& fileId, size_t length)
{
    // Only the selection is tolerated; a failing read still throws.
    try {
        pcsc_cpp_qwz::fs::selectEFUnderDF(card, fileId, guard);
    } catch (...) {
        // Tolerated by design: the current EF is read instead.
    }
    return createTLV(fileId, pcsc_cpp_qwz::fs::readEFBinary(card, guard, length), false);
}

byte_vector downloadESMEntrySigned(pcsc_cpp::SmartCard& card, pcsc_cpp::SmartCard::TransactionGuard& guard,
                                   const byte_vector& fileId, size_t length)
{
    static const std::string PREFIX = "qwzcard::esm::downloadESMEntrySigned(): Failed to download entry: ";

    pcsc_cpp_qwz::fs::selectEFUnderDF(card, fileId, guard);

    // The card hashes the EF selected at this moment, so the selection has to come first. The hash
    // stays on the card for the signing command below.
    const auto hash = card.transmit(CommandApdu {0x80, 0x2A, 0x90, 0x00, CommandApdu::NO_LE, {}});
    if (!isOk(hash)) {
        throw std::runtime_error(PREFIX + "Card did not accept hashing command (SW1: 0x" + statusTail(hash));
    }

    auto result = createTLV(fileId, pcsc_cpp_qwz::fs::readEFBinary(card, guard, length), false);

    // The command carries no data because the card signs the hash it already holds. No other hash
    // may be started in between, or the signature would belong to different content.
    const auto signature = card.transmit(CommandApdu {0x00, 0x2A, 0x9E, 0x9A, 0x80, {}});
    if (!isOk(signature)) {
        throw std::runtime_error(PREFIX + "Failed to sign (SW1: 0x" + statusTail(signature));
    }
    // A success status alone does not prove the length, and a signature of another size would
    // otherwise be stored as a well-formed record.
    if (signature.data.size() != SIGNATURE_SIZE) {
        throw std::runtime_error(PREFIX + "Signature has unexpected size. Expected 128, got "
                                 + std::to_string(signature.data.size()));
    }
    const auto signatureRecord = createTLV(fileId, signature.data, true);
    result.insert(result.end(), signatureRecord.begin(), signatureRecord.end());
    return result;
}

} // namespace qwzcard::esm
