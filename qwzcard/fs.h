#pragma once

#include <pcsc-cpp/pcsc-cpp.h>

#include <memory>

// File identifier of the master file, 3F 00.
extern const pcsc_cpp::byte_vector MASTER_FILE_ID;

namespace pcsc_cpp_qwz {

// ISO 7816-4 file-system commands. The guard is the proof of an open
// transaction; refused status words become std::runtime_error.
namespace fs {

void selectMF(pcsc_cpp::SmartCard& card, pcsc_cpp::SmartCard::TransactionGuard& guard);
void selectAppletOrDF(pcsc_cpp::SmartCard& card, const pcsc_cpp::byte_vector& identifier,
                      pcsc_cpp::SmartCard::TransactionGuard& guard);
void selectEFUnderDF(pcsc_cpp::SmartCard& card, const pcsc_cpp::byte_vector& fileId,
                     pcsc_cpp::SmartCard::TransactionGuard& guard);
pcsc_cpp::byte_vector readEFBinary(pcsc_cpp::SmartCard& card, pcsc_cpp::SmartCard::TransactionGuard& guard,
                                   size_t length);
void updateEFBinary(pcsc_cpp::SmartCard& card, const pcsc_cpp::byte_vector& data,
                    pcsc_cpp::SmartCard::TransactionGuard& guard);

} // namespace fs

// Waits, without a time limit, until the reader holds a card; then connects.
std::unique_ptr<pcsc_cpp::SmartCard> waitForCard(const pcsc_cpp::Reader& reader);

} // namespace pcsc_cpp_qwz
