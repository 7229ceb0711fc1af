/*
 * Turns PC/SC result codes into uniform messages and typed exceptions.
 */
#include <pcsc-cpp/pcsc-cpp.h>

#include "scard-codes.h"

#include <cstdio>

namespace pcsc_cpp {

std::string removeAbsolutePathPrefix(const std::string& path)
{
    // Takes the last match, so "/home/src/pcsc/src/Reader.cpp" becomes "src/Reader.cpp".
    const auto pos = path.rfind("src");
    return pos == std::string::npos ? path : path.substr(pos);
}

std::string buildErrorMessage(const std::string& label, const std::string& scardName, int32_t result,
                              const std::string& file, int line)
{
    // Holds "0x", eight digits and the terminating zero; the cast to unsigned 32 bits below keeps
    // a negative result at eight digits.
    char code[11];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(static_cast<uint32_t>(result)));
    return scardName + " returned " + code + " in " + removeAbsolutePathPrefix(file) + ":"
        + std::to_string(line) + ":" + label;
}

void throwScardError(uint32_t result, const std::string& message)
{
    // The classes thrown here all derive from ScardError, so a handler for that class catches
    // every result, including codes without a case of their own. Subclass handlers must come
    // before it.
    switch (result) {
    case codes::NO_SMARTCARD:
    case codes::ERROR_NO_MEDIA_IN_DRIVE:
        throw ScardNoCardError(message);
    case codes::ERROR_IO_DEVICE:
    case codes::NOT_READY:
    case codes::INVALID_VALUE:
    case codes::COMM_DATA_LOST:
    case codes::RESET_CARD:
        throw ScardCardCommunicationFailedError(message);
    case codes::NOT_TRANSACTED:
        throw ScardTransactionFailedError(message);
    case codes::READER_UNAVAILABLE:
    case codes::NO_READERS_AVAILABLE:
        throw ScardNoReadersError(message);
    case codes::NO_SERVICE:
    case codes::SERVICE_STOPPED:
        throw ScardServiceNotRunningError(message);
    case codes::REMOVED_CARD:
        throw ScardCardRemovedError(message);
    default:
        throw ScardError(message);
    }
}

} // namespace pcsc_cpp
