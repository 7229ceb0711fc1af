/*
 * Selects, reads and updates files on the card with ISO 7816-4 commands, and waits for a card to
 * be inserted. A selection is state kept in the card, so reads and updates act on the file
 * selected last and a select must come first. The guard parameters are not used to send anything;
 * SmartCard::transmit checks its own flag and throws std::logic_error outside a transaction.
 */
#include "fs.h"

#include "pcsc/src/Context.h"

#include <chrono>
#include <stdexcept>
#include <thread>

// Has external linkage only because fs.h declares it extern first; a const at namespace scope
// would otherwise be local to this file.
const pcsc_cpp::byte_vector MASTER_FILE_ID {0x3F, 0x00};

namespace pcsc_cpp_qwz {

namespace {

using pcsc_cpp::byte_vector;
using pcsc_cpp::CommandApdu;
using pcsc_cpp::ResponseApdu;

// Needs no case for 61xx, since SmartCard::transmit has already fetched the announced data and put
// the last status word in its place.
bool isOk(const ResponseApdu& response)
{
    return response.sw1 == 0x90 && response.sw2 == 0x00;
}

std::string statusText(const ResponseApdu& response, bool withBytes)
{
    // Continues the caller's text, which ends in "(SW1: 0x", and closes that bracket below.
    std::string text = pcsc_cpp::bytes2hexstr({response.sw1}) + ", SW2: 0x" + pcsc_cpp::bytes2hexstr({response.sw2});
    if (withBytes) {
        text += ", bytes: " + pcsc_cpp::bytes2hexstr(response.toBytes());
    }
    return text + ")";
}

} // namespace

namespace fs {

void selectMF(pcsc_cpp::SmartCard& card, pcsc_cpp::SmartCard::TransactionGuard& guard)
{
    const auto response = card.transmit(CommandApdu {0x00, 0xA4, 0x00, 0x00, CommandApdu::NO_LE, {}});
    if (!isOk(response)) {
        throw std::runtime_error(
            "pcsc_cpp_qwz::fs::selectMF(): Failed to select MF: Smartcard returned error (SW1: 0x"
            + statusText(response, true));
    }
    // Selects 3F 00 a second time, now by file identifier, so either of the two commands can make
    // this method throw.
    selectEFUnderDF(card, MASTER_FILE_ID, guard);
}

void selectAppletOrDF(pcsc_cpp::SmartCard& card, const byte_vector& identifier,
                      pcsc_cpp::SmartCard::TransactionGuard&)
{
    const auto response = card.transmit(CommandApdu {0x00, 0xA4, 0x04, 0x0C, CommandApdu::NO_LE, identifier});
    if (!isOk(response)) {
        throw std::runtime_error(
            "pcsc_cpp_qwz::fs::selectApplet(): Failed to select Applet: Smartcard returned error (SW1: 0x"
            + statusText(response, false));
    }
}

void selectEFUnderDF(pcsc_cpp::SmartCard& card, const byte_vector& fileId, pcsc_cpp::SmartCard::TransactionGuard&)
{
    const auto response = card.transmit(CommandApdu {0x00, 0xA4, 0x02, 0x0C, CommandApdu::NO_LE, fileId});
    if (!isOk(response)) {
        throw std::runtime_error(
            "pcsc_cpp_qwz::fs::selectEFUnderDF(): Failed to select EF: Smartcard returned error (SW1: 0x"
            + statusText(response, true));
    }
}

byte_vector readEFBinary(pcsc_cpp::SmartCard& card, pcsc_cpp::SmartCard::TransactionGuard&, size_t length)
{
    // Caps a block at 255 bytes: a length of 100 is read with block length 100, one of 600 with
    // block length 255.
    return pcsc_cpp::readBinary(card, length, length < 256 ? length : 255);
}

void updateEFBinary(pcsc_cpp::SmartCard& card, const byte_vector& data, pcsc_cpp::SmartCard::TransactionGuard&)
{
    // Checked before CommandApdu::toBytes would refuse 256 bytes with std::invalid_argument, so
    // callers get a runtime_error.
    if (data.size() > 255) {
        throw std::runtime_error("pcsc_cpp_qwz::fs::updateEFBinary(): Failed to update EF: Data longer than 255 "
                                 "bytes not yet supported");
    }
    const auto response = card.transmit(CommandApdu {0x00, 0xD6, 0x00, 0x00, CommandApdu::NO_LE, data});
    if (!isOk(response)) {
        throw std::runtime_error(
            "pcsc_cpp_qwz::fs::updateEFBinary(): Failed to update EF: Smartcard returned error (SW1: 0x"
            + statusText(response, false));
    }
}

} // namespace fs

std::unique_ptr<pcsc_cpp::SmartCard> waitForCard(const pcsc_cpp::Reader& reader)
{
    for (;;) {
        // Asks for the state anew on each round, because reader.status is only a snapshot from the
        // listing.
        const auto state = pcsc_cpp::queryReaderState(*reader.ctx, reader.name);
        if (pcsc_cpp::flagSetFromReaderState(state.eventState).test(pcsc_cpp::Reader::PRESENT)) {
            return std::make_unique<pcsc_cpp::SmartCard>(reader.ctx, reader.name, state.atr);
        }
        // sleep_for resumes after signals until the time has passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace pcsc_cpp_qwz
