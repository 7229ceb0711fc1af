/*
 * Opens and releases the PC/SC context that readers and cards share, and checks at compile time
 * that the project's own result codes equal the platform's. The context is released when its last
 * shared owner goes.
 */
#include "Context.h"

#include "scard-codes.h"

#include <pcsc-cpp/SCardCall.h>

namespace pcsc_cpp {

// The casts to 32 bits keep a wider or signed platform type from upsetting the comparison; a code
// that differs stops the build.
static_assert(static_cast<uint32_t>(SCARD_E_NO_SMARTCARD) == codes::NO_SMARTCARD);
static_assert(static_cast<uint32_t>(SCARD_E_NOT_READY) == codes::NOT_READY);
static_assert(static_cast<uint32_t>(SCARD_E_INVALID_VALUE) == codes::INVALID_VALUE);
static_assert(static_cast<uint32_t>(SCARD_E_NOT_TRANSACTED) == codes::NOT_TRANSACTED);
static_assert(static_cast<uint32_t>(SCARD_E_READER_UNAVAILABLE) == codes::READER_UNAVAILABLE);
static_assert(static_cast<uint32_t>(SCARD_E_NO_SERVICE) == codes::NO_SERVICE);
static_assert(static_cast<uint32_t>(SCARD_E_SERVICE_STOPPED) == codes::SERVICE_STOPPED);
static_assert(static_cast<uint32_t>(SCARD_E_NO_READERS_AVAILABLE) == codes::NO_READERS_AVAILABLE);
static_assert(static_cast<uint32_t>(SCARD_E_COMM_DATA_LOST) == codes::COMM_DATA_LOST);
static_assert(static_cast<uint32_t>(SCARD_W_RESET_CARD) == codes::RESET_CARD);
static_assert(static_cast<uint32_t>(SCARD_W_REMOVED_CARD) == codes::REMOVED_CARD);

Context::Context()
{
    handle = 0;
    SCardCall("Context", __FILE__, __LINE__, "SCardEstablishContext", SCardEstablishContext,
              DWORD(SCARD_SCOPE_USER), nullptr, nullptr, &handle);
    // A zero handle is an error even after a successful call, since the destructor takes zero to
    // mean nothing to release.
    if (!handle) {
        throw ScardError("Context:SCardEstablishContext: service unavailable (null context handle)"
                         + PCSC_CPP_POSITION("Context"));
    }
}

Context::~Context()
{
    if (handle) {
        SCardReleaseContext(handle);
    }
}

} // namespace pcsc_cpp
