/*
 * Connects to a card, exchanges APDUs with it inside transactions and runs PIN entry on the
 * reader. SmartCard is the public side and owns a CardImpl, which holds the card handle and makes
 * the PC/SC calls. A command is serialised, sent by transmitBytes and split by toResponse;
 * transmit then collects data announced with 61xx. beginTransaction must come first, because its
 * guard raises the flag that both transmit methods check. The guard refers to that flag and to the
 * CardImpl, so it must end before the SmartCard does.
 */
#include "CardImpl.h"
#include "Context.h"

#include <pcsc-cpp/SCardCall.h>

// pcsc-lite's <reader.h> has this, but also defines the feature tags as
// macros, which would clash with DRIVER_FEATURES.
#ifndef SCARD_CTL_CODE
#define SCARD_CTL_CODE(code) (0x42000000 + (code))
#endif

namespace pcsc_cpp {

namespace {

constexpr std::size_t RECEIVE_BUFFER_SIZE = 258; // 256 data bytes + SW1 SW2

// Accepts just the two protocols offered in connectToCard; another value, such as 0 for none,
// throws.
SmartCard::Protocol convertToSmartCardProtocol(DWORD protocol)
{
    switch (protocol) {
    case SCARD_PROTOCOL_T0:
        return SmartCard::T0;
    case SCARD_PROTOCOL_T1:
        return SmartCard::T1;
    default:
        throw Error("Invalid card protocol: " + std::to_string(protocol)
                    + PCSC_CPP_POSITION("convertToSmartCardProtocol"));
    }
}

// The new CardImpl owns the handle and disconnects it; the protocol goes back through the
// reference for the caller to convert.
std::unique_ptr<CardImpl> connectToCard(const Context& ctx, const std::string& readerName, DWORD& protocol)
{
    SCARDHANDLE handle = 0;
    protocol = 0;
    SCardCall("connectToCard", __FILE__, __LINE__, "SCardConnect", SCardConnect, ctx.handle,
              readerName.c_str(), DWORD(SCARD_SHARE_SHARED), DWORD(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
              &handle, &protocol);
    return std::make_unique<CardImpl>(handle, protocol);
}

} // namespace

std::map<DRIVER_FEATURES, uint32_t> parseFeatures(const byte_vector& answer, std::size_t returnedLength)
{
    std::map<DRIVER_FEATURES, uint32_t> features;
    // Neither the reported length nor the buffer size alone is relied on; the smaller one bounds
    // the walk.
    const std::size_t end = std::min(returnedLength, answer.size());
    std::size_t offset = 0;
    // An entry needs a tag and a length byte, so a single byte left at the end is ignored. If a
    // tag comes twice, the later entry wins.
    while (offset + 2 <= end) {
        const auto tag = static_cast<DRIVER_FEATURES>(answer[offset]);
        const std::size_t length = answer[offset + 1];
        offset += 2;
        if (offset + length > end) {
            break; // truncated entry: nothing past the returned bytes is read
        }
        // Collects the bytes lowest first and swaps them afterwards: 42 00 0D 48 is gathered as
        // 0x480D0042 and stored as 0x42000D48.
        uint32_t value = 0;
        for (std::size_t i = 0; i < length; ++i) {
            value |= uint32_t(answer[offset + i]) << ((8 * i) % 32);
        }
        // Control codes arrive big-endian.
        features[tag] = __builtin_bswap32(value);
        offset += length;
    }
    return features;
}

// Takes over the handle and asks for the features once, so later PIN calls work from the stored
// map.
CardImpl::CardImpl(SCARDHANDLE handle, DWORD activeProtocol) :
    cardHandle(handle), ioRequest {activeProtocol, sizeof(SCARD_IO_REQUEST)}
{
    try {
        byte_vector answer(256);
        DWORD returned = 0;
        SCardCall("CardImpl", __FILE__, __LINE__, "SCardControl", SCardControl, cardHandle,
                  DWORD(SCARD_CTL_CODE(3400)), nullptr, DWORD(0), answer.data(), DWORD(answer.size()),
                  &returned);
        // Passes the returned count because the rest of the 256-byte buffer is zeros, which would
        // parse as empty entries with tag 0.
        features = parseFeatures(answer, returned);
    } catch (const ScardError&) {
        // A reader without the feature request simply has no features.
        features.clear();
    }
}

CardImpl::~CardImpl()
{
    if (cardHandle) {
        // Leaves the card without a reset. The result is ignored, as a destructor has no way to
        // report it.
        SCardDisconnect(cardHandle, SCARD_LEAVE_CARD);
        cardHandle = 0;
    }
}

bool CardImpl::readerHasPinPad() const
{
    // Tests the same two features from which transmitBytesCTL picks its control code.
    return features.count(FEATURE_VERIFY_PIN_START) || features.count(FEATURE_VERIFY_PIN_DIRECT);
}

void CardImpl::beginTransaction() const
{
    // Waits while another connection holds a transaction on this card.
    SCardCall("beginTransaction", __FILE__, __LINE__, "SCardBeginTransaction", SCardBeginTransaction,
              cardHandle);
}

void CardImpl::endTransaction() const
{
    SCardCall("endTransaction", __FILE__, __LINE__, "SCardEndTransaction", SCardEndTransaction, cardHandle,
              DWORD(SCARD_LEAVE_CARD));
}

ResponseApdu CardImpl::transmitBytes(const byte_vector& commandBytes) const
{
    byte_vector buffer(RECEIVE_BUFFER_SIZE);
    // Goes in as the buffer's capacity and comes back as the number of bytes received.
    DWORD length = DWORD(buffer.size());
    SCardCall("transmitBytes", __FILE__, __LINE__, "SCardTransmit", SCardTransmit, cardHandle, &ioRequest,
              commandBytes.data(), DWORD(commandBytes.size()), nullptr, buffer.data(), &length);
    return toResponse(buffer, length);
}

ResponseApdu CardImpl::toResponse(byte_vector& buffer, std::size_t length) const
{
    if (length > buffer.size()) {
        throw Error("SCardTransmit: received more bytes than buffer size" + PCSC_CPP_POSITION("toResponse"));
    }
    buffer.resize(length);
    // The status word is always the last two bytes: 01 02 90 00 gives data 01 02, while 90 00
    // gives empty data.
    if (buffer.size() < 2) {
        throw std::invalid_argument("Need at least 2 bytes for creating ResponseApdu");
    }
    ResponseApdu response;
    response.sw1 = buffer[buffer.size() - 2];
    response.sw2 = buffer[buffer.size() - 1];
    response.data.assign(buffer.begin(), buffer.end() - 2);

    // Being returned does not mean success: 6A 82 reaches the caller as an ordinary response,
    // whereas 6D 00 throws. Callers must still check the status word.
    switch (response.sw1) {
    case 0x90:
    case 0x61:
    case 0x63:
    case 0x64:
    case 0x67:
    case 0x69:
    case 0x6A:
        return response;
    case 0x6C:
        throw Error("Wrong LE length (SW1=0x6C) in response, please set LE" + PCSC_CPP_POSITION("toResponse"));
    default:
        throw Error("Error response: '" + bytes2hexstr({response.sw1, response.sw2}) + "', protocol "
                    + std::to_string(ioRequest.dwProtocol) + PCSC_CPP_POSITION("toResponse"));
    }
}

void CardImpl::getMoreResponseData(ResponseApdu& response) const
{
    // Bounded: a card that keeps answering 61xx must not hold us forever.
    // The last answer's status word is kept, so a failing GET RESPONSE is
    // never passed off as success.
    for (int exchanges = 0; response.sw1 == 0x61; ++exchanges) {
        // Allows 32 exchanges and throws when the answer to the last one is still 61xx.
        if (exchanges == MAX_GET_RESPONSE) {
            throw Error("GET RESPONSE: card still announces more data after " + std::to_string(MAX_GET_RESPONSE)
                        + " exchanges" + PCSC_CPP_POSITION("getMoreResponseData"));
        }
        // SW2 says how many bytes wait and is sent as Le: 61 10 asks for 16 bytes, and 61 00 sends
        // 00, which stands for 256.
        const byte_vector getResponse {0x00, 0xC0, 0x00, 0x00, response.sw2};
        auto more = transmitBytes(getResponse);
        response.data.insert(response.data.end(), more.data.begin(), more.data.end());
        response.sw1 = more.sw1;
        response.sw2 = more.sw2;
    }
}

// Call it only if readerHasPinPad() is true; without either verify feature, features.at throws
// std::out_of_range.
ResponseApdu CardImpl::transmitBytesCTL(const byte_vector& commandBytes, uint16_t lang, uint8_t minlen) const
{
    // PIN_VERIFY_STRUCTURE of PC/SC part 10, little-endian fields.
    const auto dataLength = uint32_t(commandBytes.size() + 1);
    // The fixed part is 19 bytes long. A 13-byte command gives a data length of 14, sent as 0E 00
    // 00 00, and a block of 33 bytes.
    byte_vector block {
        0x5A, 0x5A, // bTimerOut, bTimerOut2
        0x02, // bmFormatString: ASCII, left-justified
        0x00, // bmPINBlockString
        0x00, // bmPINLengthFormat
        0x0C, minlen, // wPINMaxExtraDigit
        0x02, // bEntryValidationCondition: validation key
        0xFF, // bNumberMessage
        byte_type(lang & 0xFF), byte_type(lang >> 8), // wLangId
        0x00, // bMsgIndex
        0x00, 0x00, 0x00, // bTeoPrologue
        byte_type(dataLength), byte_type(dataLength >> 8), byte_type(dataLength >> 16),
        byte_type(dataLength >> 24), // ulDataLength
    };
    block.insert(block.end(), commandBytes.begin(), commandBytes.end());
    // This is the byte counted by the + 1 in dataLength; the two must change together.
    block.push_back(0x00);

    // The start feature wins if the reader has both.
    const auto feature =
        features.count(FEATURE_VERIFY_PIN_START) ? FEATURE_VERIFY_PIN_START : FEATURE_VERIFY_PIN_DIRECT;
    const uint32_t controlCode = features.at(feature);

    byte_vector buffer(RECEIVE_BUFFER_SIZE);
    DWORD length = 0;
    SCardCall("transmitBytesCTL", __FILE__, __LINE__, "SCardControl", SCardControl, cardHandle,
              DWORD(controlCode), block.data(), DWORD(block.size()), buffer.data(), DWORD(buffer.size()),
              &length);

    // With a finish feature the card's answer is taken from this second call, which overwrites
    // buffer and length.
    if (features.count(FEATURE_VERIFY_PIN_FINISH)) {
        length = 0;
        SCardCall("transmitBytesCTL", __FILE__, __LINE__, "SCardControl", SCardControl, cardHandle,
                  DWORD(features.at(FEATURE_VERIFY_PIN_FINISH)), nullptr, DWORD(0), buffer.data(),
                  DWORD(buffer.size()), &length);
    }
    // A 61xx status is handed back as it is, since neither this method nor transmitCTL sends GET
    // RESPONSE.
    return toResponse(buffer, length);
}

SmartCard::TransactionGuard::TransactionGuard(const CardImpl& card_, bool& openFlag_) noexcept :
    card(card_), openFlag(openFlag_)
{
    openFlag = true;
}

SmartCard::TransactionGuard::~TransactionGuard() noexcept
{
    // Lowered before the PC/SC call, so transmit refuses further commands even if ending the
    // transaction fails.
    openFlag = false;
    try {
        card.endTransaction();
    } catch (...) {
        // Ending after the card was pulled must not throw.
    }
}

SmartCard::SmartCard(ContextPtr context, const std::string& readerName, byte_vector atr) :
    ctx(std::move(context))
{
    if (!ctx) {
        throw ScardError("SmartCard: no PC/SC context" + PCSC_CPP_POSITION("SmartCard"));
    }
    DWORD protocol = 0;
    card = connectToCard(*ctx, readerName, protocol);
    try {
        _protocol = convertToSmartCardProtocol(protocol);
    } catch (...) {
        card.reset(); // disconnects without reset
        throw;
    }
    _atr = std::move(atr);
}

// Defaulted here, where CardImpl is a complete type, as unique_ptr needs. Members go in reverse
// order, so the card disconnects before the share of the context is given up.
SmartCard::~SmartCard() = default;

SmartCard::TransactionGuard SmartCard::beginTransaction() const
{
    // If this throws, no guard is made and the flag stays false. Hold one guard at a time: the
    // flag is no counter, and the first guard to end clears it.
    card->beginTransaction();
    return TransactionGuard(*card, _transactionOpen);
}

ResponseApdu SmartCard::transmit(const CommandApdu& command) const
{
    if (!_transactionOpen) {
        throw std::logic_error("Call SmartCard::transmit() inside a transaction" + PCSC_CPP_POSITION("transmit"));
    }
    // Serialising comes first, so an oversized command throws std::invalid_argument before
    // anything reaches the card.
    auto response = card->transmitBytes(command.toBytes());
    if (response.sw1 == 0x61) {
        card->getMoreResponseData(response);
    }
    return response;
}

ResponseApdu SmartCard::transmitCTL(const CommandApdu& command, uint16_t lang, uint8_t minlen) const
{
    if (!_transactionOpen) {
        throw std::logic_error("Call SmartCard::transmit() inside a transaction"
                               + PCSC_CPP_POSITION("transmitCTL"));
    }
    return card->transmitBytesCTL(command.toBytes(), lang, minlen);
}

bool SmartCard::readerHasPinPad() const
{
    return card->readerHasPinPad();
}

} // namespace pcsc_cpp
