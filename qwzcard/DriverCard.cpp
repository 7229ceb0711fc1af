#include "DriverCard.h"

#include "byteorder.h"
#include "cardtime.h"
#include "esm.h"
#include "fs.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwzcard {

using pcsc_cpp::byte_vector;

namespace {

const byte_vector TACHO_APP {0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F};

// One EF to download. isSigned decides whether its data record is followed by a signature record
// made by the card.
struct EFDescriptor
{
    byte_vector fileId;
    size_t length;
    bool isSigned;
};

namespace EF {
const EFDescriptor ICC_DATA {{0x00, 0x02}, 25, false};
const EFDescriptor IC_DATA {{0x00, 0x05}, 8, false};
// Signed like every application EF but the certificates: it fixes the
// sizes of the five variable EFs, so a reader of the file must be able to
// authenticate it.
const EFDescriptor APP_ID {{0x05, 0x01}, 10, true};
const EFDescriptor CARD_CERT {{0xC1, 0x00}, 194, false};
const EFDescriptor CA_CERT {{0xC1, 0x08}, 194, false};
const EFDescriptor IDENTIFICATION {{0x05, 0x20}, 143, true};
const EFDescriptor DRIVERS_LICENSE_INFO {{0x05, 0x21}, 53, true};
const EFDescriptor CURRENT_USAGE {{0x05, 0x07}, 19, true};
const EFDescriptor CONTROL_ACTIVITY {{0x05, 0x08}, 46, true};
const EFDescriptor SPECIFIC_CONDITIONS {{0x05, 0x22}, 280, true};
// Not part of the download list: this EF is read and rewritten by the two last-download-time
// methods.
const EFDescriptor DOWNLOAD_TIMESTAMP {{0x05, 0x0E}, 4, false};
// These five have only an identifier, because their lengths differ from card to card and are
// computed in parseDriverCardEntryInfo.
const byte_vector EVENTS {0x05, 0x02};
const byte_vector FAULTS {0x05, 0x03};
const byte_vector ACTIVITIES {0x05, 0x04};
const byte_vector VEHICLES {0x05, 0x05};
const byte_vector PLACES {0x05, 0x06};
} // namespace EF

constexpr uint8_t DRIVER_CARD_TYPE = 1;

// READ BINARY in 255-byte blocks reaches offset 0x7FFF at most: 129 blocks.
constexpr size_t MAX_READABLE_EF = 129 * 255;

// An empty std::function would throw when called, so callers may pass one to go without progress
// reports.
void progressed(const std::function<void()>& progress)
{
    if (progress) {
        progress();
    }
}

struct Range
{
    const char* what;
    unsigned value;
    unsigned min;
    unsigned max;
};

// Values outside what first-generation driver cards use are worth a
// warning, not a refusal: the card's own data are what we must store.
void warnUnusualSizes(const DriverCardEntryInfo& info)
{
    const Range ranges[] {
        {"noOfEventsPerType", info.noOfEventsPerType, 6, 12},
        {"noOfFaultsPerType", info.noOfFaultsPerType, 12, 24},
        {"activityStructureLength", info.activityStructureLength, 5544, 13776},
        {"noOfCardVehicleRecords", info.noOfCardVehicleRecords, 84, 200},
        {"noOfCardPlaceRecords", info.noOfCardPlaceRecords, 84, 112},
    };
    for (const auto& r : ranges) {
        // Both limits are inclusive: 6 and 12 events per type pass silently, 5 and 13 give a
        // warning.
        if (r.value < r.min || r.value > r.max) {
            std::cerr << "qwzcard::DriverCard::downloadESMData(): Warning: " << r.what << " is " << r.value
                      << ", driver cards use " << r.min << " to " << r.max << std::endl;
        }
    }
}

} // namespace

// Byte 0 is the card type, which the constructor checks; the sizes start at byte 3. Two-byte
// counts are big-endian: 0x35 0xD0 at bytes 5 and 6 is 13776, giving an activitiesLength of 13780.
DriverCardEntryInfo parseDriverCardEntryInfo(byte_vector content)
{
    DriverCardEntryInfo info;
    info.noOfEventsPerType = content.at(3);
    info.noOfFaultsPerType = content.at(4);
    const uint8_t activity[2] {content.at(5), content.at(6)};
    info.activityStructureLength = byteorder_be_to_u16_native(activity);
    const uint8_t vehicles[2] {content.at(7), content.at(8)};
    info.noOfCardVehicleRecords = byteorder_be_to_u16_native(vehicles);
    info.noOfCardPlaceRecords = content.at(9);

    // The lengths are computed as size_t because they can outgrow the 16-bit counts. 12 events per
    // type need 1728 bytes, and 200 vehicle records need 200 * 31 + 2 = 6202.
    info.eventsLength = size_t(info.noOfEventsPerType) * 144;
    info.faultsLength = size_t(info.noOfFaultsPerType) * 48;
    info.activitiesLength = size_t(info.activityStructureLength) + 4;
    info.vehiclesLength = size_t(info.noOfCardVehicleRecords) * 31 + 2;
    info.placesLength = size_t(info.noOfCardPlaceRecords) * 10 + 1;
    return info;
}

DriverCard::DriverCard(std::unique_ptr<pcsc_cpp::SmartCard> card_) : card(std::move(card_))
{
    // Checked before the first use of card, since everything below dereferences it.
    if (!card) {
        throw std::invalid_argument("qwzcard::DriverCard::DriverCard(): No card connection");
    }
    std::cout << "qwzcard::DriverCard::DriverCard(): Card's ATR: " << pcsc_cpp::bytes2hexstr(card->atr())
              << std::endl;

    auto guard = card->beginTransaction();
    // The application stays selected after the constructor returns, and downloadDriverID and the
    // last-download-time methods depend on that.
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, EF::APP_ID.fileId, guard);
    const auto appId = pcsc_cpp_qwz::fs::readEFBinary(*card, guard, EF::APP_ID.length);
    // Workshop, control and company cards carry the same application.
    if (appId.at(0) != DRIVER_CARD_TYPE) {
        throw std::runtime_error("qwzcard::DriverCard::DriverCard(): Not a driver card: card type "
                                 + std::to_string(appId.at(0)) + " in EF Application_Identification");
    }
}

DriverCard::~DriverCard() = default;

DriverID DriverCard::downloadDriverID() const
{
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, EF::IDENTIFICATION.fileId, guard);
    return DriverID(pcsc_cpp_qwz::fs::readEFBinary(*card, guard, EF::IDENTIFICATION.length));
}

namespace
{

// Cards that refuse the bare MF selection (00 A4 00 00), whatever the status
// word, still take the MF by its file identifier, which is the second half of
// selectMF anyway. transmit() itself refuses some status classes (6B, 6D, 6E,
// 68, 62, 6F...) with a pcsc_cpp::Error: those are refusals too. Only errors
// of PC/SC itself (a pulled card, a dead service) end the download here.
// Silent: the console tool's standard error is the user's output.
void selectMasterFile(pcsc_cpp::SmartCard& card, pcsc_cpp::SmartCard::TransactionGuard& guard)
{
    try {
        pcsc_cpp_qwz::fs::selectMF(card, guard);
        return;
    } catch (const pcsc_cpp::ScardError&) {
        throw;
    } catch (const std::runtime_error&) {
        // refused: by the file identifier below
    }
    pcsc_cpp_qwz::fs::selectEFUnderDF(card, MASTER_FILE_ID, guard);
}

} // namespace

// The result holds EF ICC, EF IC and then the entries of downloadList in list order. Progress is
// reported once for each of the first two, once for the size read and once for each of the 13 list
// entries, 16 in all. An exception discards everything gathered so far.
byte_vector DriverCard::downloadESMData(std::function<void()> progress) const
{
    auto guard = card->beginTransaction();
    byte_vector result;
    const auto append = [&result](const byte_vector& records) {
        result.insert(result.end(), records.begin(), records.end());
    };

    // EF ICC and EF IC live under the MF; a refused SELECT there must not
    // store another EF's bytes under their names.
    selectMasterFile(*card, guard);
    append(esm::downloadESMEntryUnsigned(*card, guard, EF::ICC_DATA.fileId, EF::ICC_DATA.length));
    progressed(progress);
    append(esm::downloadESMEntryUnsigned(*card, guard, EF::IC_DATA.fileId, EF::IC_DATA.length));
    progressed(progress);
    // The remaining EFs belong to the application, so it has to be selected again after the visit
    // to the master file.
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);

    // This read only supplies the sizes; the same EF is fetched again as the first list entry to
    // become a record in the result.
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, EF::APP_ID.fileId, guard);
    const auto info = parseDriverCardEntryInfo(pcsc_cpp_qwz::fs::readEFBinary(*card, guard, EF::APP_ID.length));
    progressed(progress);

    const std::vector<EFDescriptor> downloadList {
        EF::APP_ID,
        EF::CARD_CERT,
        EF::CA_CERT,
        EF::IDENTIFICATION,
        EF::DRIVERS_LICENSE_INFO,
        {EF::EVENTS, info.eventsLength, true},
        {EF::FAULTS, info.faultsLength, true},
        {EF::ACTIVITIES, info.activitiesLength, true},
        {EF::VEHICLES, info.vehiclesLength, true},
        {EF::PLACES, info.placesLength, true},
        EF::CURRENT_USAGE,
        EF::CONTROL_ACTIVITY,
        EF::SPECIFIC_CONDITIONS,
    };

    warnUnusualSizes(info);
    // All lengths are checked before the first list entry is fetched, so an impossible size is
    // refused at once and not after a long transfer.
    for (const auto& entry : downloadList) {
        // The last block starts at 128 * 255 = 32640, the next would start at 32895, beyond
        // 0x7FFF. With 144 bytes per event count, 228 still fits (32832) and 229 does not (32976).
        if (entry.length > MAX_READABLE_EF) {
            throw std::runtime_error("qwzcard::DriverCard::downloadESMData(): EF 0x"
                                     + pcsc_cpp::bytes2hexstr(entry.fileId) + " declared with "
                                     + std::to_string(entry.length) + " bytes, more than can be read ("
                                     + std::to_string(MAX_READABLE_EF) + ")");
        }
    }

    for (const auto& entry : downloadList) {
        std::cerr << "Downloading 0x" << pcsc_cpp::bytes2hexstr(entry.fileId) << ", length: " << entry.length
                  << ", signed: " << (entry.isSigned ? 1 : 0) << std::endl;
        append(entry.isSigned ? esm::downloadESMEntrySigned(*card, guard, entry.fileId, entry.length)
                              : esm::downloadESMEntryUnsigned(*card, guard, entry.fileId, entry.length));
        progressed(progress);
    }
    return result;
}

std::chrono::system_clock::time_point DriverCard::downloadLastDownloadTime() const
{
    auto guard = card->beginTransaction();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, EF::DOWNLOAD_TIMESTAMP.fileId, guard);
    const auto bytes = pcsc_cpp_qwz::fs::readEFBinary(*card, guard, EF::DOWNLOAD_TIMESTAMP.length);
    return time::fromCardFormat({bytes.at(0), bytes.at(1), bytes.at(2), bytes.at(3)});
}

void DriverCard::updateLastDownloadTime() const
{
    auto guard = card->beginTransaction();
    const auto now = time::nowToCardFormat();
    pcsc_cpp_qwz::fs::selectAppletOrDF(*card, TACHO_APP, guard);
    pcsc_cpp_qwz::fs::selectEFUnderDF(*card, EF::DOWNLOAD_TIMESTAMP.fileId, guard);
    pcsc_cpp_qwz::fs::updateEFBinary(*card, byte_vector(now.begin(), now.end()), guard);
}

} // namespace qwzcard
