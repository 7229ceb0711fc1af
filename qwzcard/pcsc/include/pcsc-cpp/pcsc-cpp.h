#pragma once

// PC/SC access layer: readers, card connections, transactions and command
// exchange. Kept free of <winscard.h> so that users of the layer (also the
// Qt program) do not get the platform's macros and typedefs.

#include <pcsc-cpp/flag-set.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pcsc_cpp {

using byte_type = unsigned char;
using byte_vector = std::vector<byte_type>;

// ISO 7816-4 short command APDU.
struct CommandApdu
{
    // No Le byte at all.
    static constexpr uint16_t NO_LE = 0xFFFF;

    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    // NO_LE: no Le byte; 1..256 bytes expected (256 sent as 00); 0 sent as 00.
    uint16_t le = NO_LE;
    byte_vector data;

    // Throws std::invalid_argument for data of 256 bytes or more, or le > 256.
    byte_vector toBytes() const;
};

struct ResponseApdu
{
    uint8_t sw1 = 0;
    uint8_t sw2 = 0;
    byte_vector data;

    // data, then sw1, sw2
    byte_vector toBytes() const;
};

// Status word 90 00.
extern const byte_vector APDU_RESPONSE_OK;

// Error classes of card access.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class ScardError : public Error
{
public:
    using Error::Error;
};

class ScardNoCardError : public ScardError
{
public:
    using ScardError::ScardError;
};

class ScardNoReadersError : public ScardError
{
public:
    using ScardError::ScardError;
};

class ScardCardRemovedError : public ScardError
{
public:
    using ScardError::ScardError;
};

class ScardServiceNotRunningError : public ScardError
{
public:
    using ScardError::ScardError;
};

class ScardTransactionFailedError : public ScardError
{
public:
    using ScardError::ScardError;
};

class ScardCardCommunicationFailedError : public ScardError
{
public:
    using ScardError::ScardError;
};

// "<scardName> returned 0x%08x in <position>:<line>:<label>"
std::string buildErrorMessage(const std::string& label, const std::string& scardName,
                              int32_t result, const std::string& file, int line);

// The part of a source path from the last "src" on, or the whole path.
std::string removeAbsolutePathPrefix(const std::string& path);

// Throws the error class that belongs to a non-zero PC/SC result.
[[noreturn]] void throwScardError(uint32_t result, const std::string& message);

// Two lower-case hex digits per byte, no separators.
std::string bytes2hexstr(const byte_vector& bytes);

struct Context;
using ContextPtr = std::shared_ptr<Context>;

// One reader as listed: a snapshot that shares the context of its listing.
struct Reader
{
    enum Status : uint8_t {
        UNAWARE,
        PCSC_IGNORE,
        CHANGED,
        UNKNOWN,
        UNAVAILABLE,
        EMPTY,
        PRESENT,
        ATRMATCH,
        EXCLUSIVE,
        INUSE,
        MUTE,
        UNPOWERED,
        _ // number of flags, no flag itself
    };

    Reader(ContextPtr context, std::string name, byte_vector cardAtr, flag_set<Status> status);

    std::string name;
    byte_vector cardAtr;
    flag_set<Status> status;
    ContextPtr ctx;
    // pcsc-lite's count of card insertions and removals in this reader (the
    // upper 16 bits of its event state): a changed count is another card,
    // even when the flags look the same.
    uint16_t eventCount = 0;

    // Names of the set flags in ascending order, joined with ",".
    std::string statusString() const;
    bool isCardPresent() const { return status.test(PRESENT); }
};

// Name of a status value ("UNAWARE" ... "UNPOWERED"); empty for anything else.
std::string_view readerStatusName(Reader::Status status);

// Flag set of a PC/SC event state; 0 gives {UNAWARE}.
flag_set<Reader::Status> flagSetFromReaderState(uint32_t eventState);

// Every attached reader with its state; empty when there is none.
std::vector<Reader> listReaders();

class CardImpl;

// A connection to the card in one reader, in shared mode.
class SmartCard
{
public:
    enum Protocol { T0, T1 };

    // Made only by beginTransaction(); ends the PC/SC transaction when it
    // goes. Neither copied nor moved: it must stay where it was made.
    class TransactionGuard
    {
    public:
        ~TransactionGuard() noexcept;
        TransactionGuard(const TransactionGuard&) = delete;
        TransactionGuard& operator=(const TransactionGuard&) = delete;
        TransactionGuard(TransactionGuard&&) = delete;
        TransactionGuard& operator=(TransactionGuard&&) = delete;

    private:
        friend class SmartCard;
        TransactionGuard(const CardImpl& card, bool& openFlag) noexcept;
        const CardImpl& card;
        bool& openFlag;
    };

    // Keeps a share of the context, so the card handle never outlives it.
    SmartCard(ContextPtr context, const std::string& readerName, byte_vector atr);
    ~SmartCard();
    SmartCard(const SmartCard&) = delete;
    SmartCard& operator=(const SmartCard&) = delete;

    TransactionGuard beginTransaction() const;
    ResponseApdu transmit(const CommandApdu& command) const;
    ResponseApdu transmitCTL(const CommandApdu& command, uint16_t lang, uint8_t minlen) const;
    bool readerHasPinPad() const;

    Protocol protocol() const { return _protocol; }
    const byte_vector& atr() const { return _atr; }
    bool transactionOpen() const { return _transactionOpen; }

private:
    ContextPtr ctx;
    std::unique_ptr<CardImpl> card;
    Protocol _protocol;
    byte_vector _atr;
    mutable bool _transactionOpen = false;
};

// Reads length bytes of the current EF from offset 0 in blocks of at most
// blockLength (1..256) bytes.
byte_vector readBinary(const SmartCard& card, size_t length, size_t blockLength);

// Length of the DER SEQUENCE that fills the current EF, header included.
size_t readDataLengthFromAsn1(const SmartCard& card);

void transmitApduWithExpectedResponse(const SmartCard& card, const CommandApdu& command,
                                      const byte_vector& expected);
void transmitApduWithExpectedResponse(const SmartCard& card, const byte_vector& commandBytes,
                                      const byte_vector& expected);

} // namespace pcsc_cpp
