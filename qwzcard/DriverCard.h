#pragma once

#include "DriverID.h"

#include <pcsc-cpp/pcsc-cpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qwzcard {

// Sizes from EF Application_Identification (10 bytes).
struct DriverCardEntryInfo
{
    uint8_t noOfEventsPerType = 0;
    uint8_t noOfFaultsPerType = 0;
    uint16_t activityStructureLength = 0;
    uint16_t noOfCardVehicleRecords = 0;
    uint16_t noOfCardPlaceRecords = 0;

    size_t eventsLength = 0; // noOfEventsPerType * 144
    size_t faultsLength = 0; // noOfFaultsPerType * 48
    size_t activitiesLength = 0; // activityStructureLength + 4
    size_t vehiclesLength = 0; // noOfCardVehicleRecords * 31 + 2
    size_t placesLength = 0; // noOfCardPlaceRecords * 10 + 1
};

// Throws std::out_of_range for content shorter than 10 bytes.
DriverCardEntryInfo parseDriverCardEntryInfo(pcsc_cpp::byte_vector content);

// A connected first-generation driver card. Each member opens and closes
// its own card transaction and selects what it needs in it: in shared mode
// another PC/SC client may have selected something else in between.
class DriverCard
{
public:
    // Takes the connection over; throws when the card is not a driver card.
    explicit DriverCard(std::unique_ptr<pcsc_cpp::SmartCard> card);
    ~DriverCard();
    DriverCard(const DriverCard&) = delete;
    DriverCard& operator=(const DriverCard&) = delete;

    DriverID downloadDriverID() const;

    // The complete signed download file; progress is called 16 times.
    pcsc_cpp::byte_vector downloadESMData(std::function<void()> progress) const;

    std::chrono::system_clock::time_point downloadLastDownloadTime() const;
    // Writes the current time into EF Card_Download.
    void updateLastDownloadTime() const;

    const pcsc_cpp::SmartCard& smartCard() const { return *card; }

private:
    std::unique_ptr<pcsc_cpp::SmartCard> card;
};

} // namespace qwzcard
