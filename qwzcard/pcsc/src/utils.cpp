/*
 * Helpers on top of SmartCard::transmit(): reading a file from the card in blocks, finding a
 * certificate-like DER file's length from its header, and sending a command whose answer must
 * match given bytes. A typical read first takes the total from readDataLengthFromAsn1() and passes
 * it to readBinary(), both working on the file that is currently selected on the card. Failures
 * are thrown with the position in the code and, where bytes matter, their hex form from
 * bytes2hexstr().
 */
#include <pcsc-cpp/SCardCall.h>
#include <pcsc-cpp/pcsc-cpp.h>

namespace pcsc_cpp {

// Status word 90 00, the ISO 7816 code for normal completion, with no data before it.
const byte_vector APDU_RESPONSE_OK {0x90, 0x00};

namespace {

// READ BINARY addresses with 15 bits: bit 7 of P1 set would switch the card
// to short-EF addressing and return another file's data.
constexpr std::size_t MAX_READ_OFFSET = 0x7FFF;

// Built only from the hex forms of command, expected and actual bytes. It derives from Error, so a
// handler for Error also catches it.
class UnexpectedResponseError : public Error
{
public:
    UnexpectedResponseError(const CommandApdu& command, const byte_vector& expected, const ResponseApdu& response,
                            const std::string& position) :
        Error("transmitApduWithExpectedResponse(): Unexpected response to command '"
              + bytes2hexstr(command.toBytes()) + "' - expected '" + bytes2hexstr(expected) + "', got '"
              + bytes2hexstr(response.toBytes()) + position)
    {
    }
};

} // namespace

std::string bytes2hexstr(const byte_vector& bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        // High half first, so 0x3F becomes "3f"; the two characters per byte match the reserve()
        // above.
        hex += DIGITS[b >> 4];
        hex += DIGITS[b & 0x0F];
    }
    return hex;
}

// Reads exactly length bytes from offset 0 or throws. With length 600 and blockLength 256 it
// requests 256, 256 and 88 bytes at offsets 0, 256 and 512. A length of 0 returns empty without
// talking to the card, even if blockLength is invalid.
byte_vector readBinary(const SmartCard& card, size_t length, size_t blockLength)
{
    byte_vector result;
    if (length == 0) {
        return result;
    }
    if (blockLength == 0 || blockLength > 256) {
        throw Error("readBinary(): Invalid block length: " + std::to_string(blockLength)
                    + PCSC_CPP_POSITION("readBinary"));
    }
    // Refuse before sending anything, so a too-large file costs no reads.
    const std::size_t lastOffset = (length - 1) / blockLength * blockLength;
    if (lastOffset > MAX_READ_OFFSET) {
        throw Error("readBinary(): Cannot read " + std::to_string(length)
                    + " bytes: offsets from 0x8000 on cannot be addressed" + PCSC_CPP_POSITION("readBinary"));
    }
    result.reserve(length);
    CommandApdu command {0x00, 0xB0, 0x00, 0x00, CommandApdu::NO_LE, {}};
    std::size_t offset = 0;
    std::size_t remaining = length;
    while (remaining > 0) {
        const std::size_t block = std::min(blockLength, remaining);
        command.p1 = static_cast<uint8_t>(offset >> 8);
        command.p2 = static_cast<uint8_t>(offset & 0xFF);
        // A one-byte Le cannot hold 256; ISO 7816 writes it as 0, which is what 256 % 256 gives.
        // Smaller blocks stay as they are.
        command.le = static_cast<uint16_t>(block % 256);
        const auto response = card.transmit(command);
        result.insert(result.end(), response.data.begin(), response.data.end());
        // Moves on by the requested size, not by what arrived. A short answer therefore leaves the
        // total too small, which the size check after the loop turns into an error.
        offset += block;
        remaining -= block;
    }
    if (result.size() != length) {
        throw Error("readBinary(): Invalid length: " + std::to_string(result.size())
                    + PCSC_CPP_POSITION("readBinary"));
    }
    return result;
}

// Needs a file that starts with a SEQUENCE whose length takes two bytes. The header 30 82 06 14
// gives 6 * 256 + 20 + 4 = 1560; the 4 counts the header itself, so the result is the length of
// the whole file.
size_t readDataLengthFromAsn1(const SmartCard& card)
{
    const CommandApdu readHeader {0x00, 0xB0, 0x00, 0x00, 0x04, {}};
    const auto response = card.transmit(readHeader);
    const auto& header = response.data;
    if (header.size() < 4) {
        throw Error("readDataLengthFromAsn1(): Header must have 4 bytes, but has "
                    + std::to_string(header.size()) + PCSC_CPP_POSITION("readDataLengthFromAsn1"));
    }
    if (header[0] != 0x30) {
        throw Error("readDataLengthFromAsn1(): First byte must be SEQUENCE (0x30), but is 0x"
                    + bytes2hexstr({header[0]}) + PCSC_CPP_POSITION("readDataLengthFromAsn1"));
    }
    if (header[1] != 0x82) {
        throw Error("readDataLengthFromAsn1(): Second byte must be two-byte length indicator (0x82), but is 0x"
                    + bytes2hexstr({header[1]}) + PCSC_CPP_POSITION("readDataLengthFromAsn1"));
    }
    const std::size_t total = std::size_t(header[2]) * 256 + header[3] + 4;
    // Bounds on the total including the header: 128 and 3840 are still accepted. This stops an
    // implausible header before a caller starts a long read.
    if (total < 128 || total > 3840) {
        throw Error("readDataLengthFromAsn1(): Unexpected data length in DER header: " + std::to_string(total)
                    + PCSC_CPP_POSITION("readDataLengthFromAsn1"));
    }
    return total;
}

// Compares the whole response, data and status word together, so extra data before a matching
// status also counts as a mismatch.
void transmitApduWithExpectedResponse(const SmartCard& card, const CommandApdu& command,
                                      const byte_vector& expected)
{
    const auto response = card.transmit(command);
    if (response.toBytes() != expected) {
        throw UnexpectedResponseError(command, expected, response,
                                      PCSC_CPP_POSITION("transmitApduWithExpectedResponse"));
    }
}

// Splits raw bytes into a CommandApdu and passes it to the overload above. For 00 A4 04 0C 02 3F
// 00 the header is the first four bytes, the 02 is skipped and the data are 3F 00. Four bytes
// alone make a command without data. Malformed input throws std::invalid_argument before anything
// is sent.
void transmitApduWithExpectedResponse(const SmartCard& card, const byte_vector& commandBytes,
                                      const byte_vector& expected)
{
    if (commandBytes.size() < 4) {
        throw std::invalid_argument("Command APDU must have > 3 bytes");
    }
    if (commandBytes.size() == 5) {
        throw std::invalid_argument("Command APDU size 5 is invalid without LE");
    }
    CommandApdu command {commandBytes[0], commandBytes[1], commandBytes[2], commandBytes[3],
                         CommandApdu::NO_LE, {}};
    if (commandBytes.size() > 5) {
        // Byte 4 is the length byte; the data are what follows it.
        command.data.assign(commandBytes.begin() + 5, commandBytes.end());
    }
    transmitApduWithExpectedResponse(card, command, expected);
}

} // namespace pcsc_cpp
