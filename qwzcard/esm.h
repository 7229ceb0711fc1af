#pragma once

#include <pcsc-cpp/pcsc-cpp.h>

#include <cstddef>

// Records of the ".ddd" download file: 2-byte file identifier, 1-byte type
// (0 data, 1 signature), 2-byte big-endian length, value.
namespace qwzcard::esm {

constexpr pcsc_cpp::byte_type TLV_TYPE_DATA = 0x00;
constexpr pcsc_cpp::byte_type TLV_TYPE_SIGNATURE = 0x01;
constexpr std::size_t SIGNATURE_SIZE = 128;

// One record; throws std::runtime_error for a value above 65535 bytes.
pcsc_cpp::byte_vector createTLV(const pcsc_cpp::byte_vector& fileId, const pcsc_cpp::byte_vector& value,
                                bool signature);

// SELECT and READ BINARY: one data record.
pcsc_cpp::byte_vector downloadESMEntryUnsigned(pcsc_cpp::SmartCard& card,
                                               pcsc_cpp::SmartCard::TransactionGuard& guard,
                                               const pcsc_cpp::byte_vector& fileId, size_t length);

// As above, but a refused SELECT is ignored and the current EF is read.
pcsc_cpp::byte_vector downloadESMEntryUnsignedIgnoreEFSelectError(pcsc_cpp::SmartCard& card,
                                                                  pcsc_cpp::SmartCard::TransactionGuard& guard,
                                                                  const pcsc_cpp::byte_vector& fileId,
                                                                  size_t length);

// SELECT, PERFORM HASH OF FILE, READ BINARY, PSO: COMPUTE DIGITAL SIGNATURE:
// the data record followed by its signature record.
pcsc_cpp::byte_vector downloadESMEntrySigned(pcsc_cpp::SmartCard& card,
                                             pcsc_cpp::SmartCard::TransactionGuard& guard,
                                             const pcsc_cpp::byte_vector& fileId, size_t length);

} // namespace qwzcard::esm
