#pragma once

#include <cstdint>

// PC/SC result codes in their 32-bit form. pcsc-lite defines them as 64-bit
// LONG, and lacks the two Windows error codes that readers report for a
// missing medium and a device I/O error, so they are spelled out here once.
namespace pcsc_cpp::codes {

constexpr uint32_t ERROR_NO_MEDIA_IN_DRIVE = 1112;
constexpr uint32_t ERROR_IO_DEVICE = 1117;

constexpr uint32_t NO_SMARTCARD = 0x8010000C;
constexpr uint32_t NOT_READY = 0x80100010;
constexpr uint32_t INVALID_VALUE = 0x80100011;
constexpr uint32_t NOT_TRANSACTED = 0x80100016;
constexpr uint32_t READER_UNAVAILABLE = 0x80100017;
constexpr uint32_t NO_SERVICE = 0x8010001D;
constexpr uint32_t SERVICE_STOPPED = 0x8010001E;
constexpr uint32_t NO_READERS_AVAILABLE = 0x8010002E;
constexpr uint32_t COMM_DATA_LOST = 0x8010002F;
constexpr uint32_t RESET_CARD = 0x80100068;
constexpr uint32_t REMOVED_CARD = 0x80100069;

} // namespace pcsc_cpp::codes
