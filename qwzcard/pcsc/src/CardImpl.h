#pragma once

#include <pcsc-cpp/pcsc-cpp.h>

#include <winscard.h>

#include <map>

namespace pcsc_cpp {

// Feature tags of PC/SC part 10.
enum DRIVER_FEATURES : uint8_t {
    FEATURE_VERIFY_PIN_START = 0x01,
    FEATURE_VERIFY_PIN_FINISH = 0x02,
    FEATURE_MODIFY_PIN_START = 0x03,
    FEATURE_MODIFY_PIN_FINISH = 0x04,
    FEATURE_GET_KEY_PRESSED = 0x05,
    FEATURE_VERIFY_PIN_DIRECT = 0x06,
    FEATURE_MODIFY_PIN_DIRECT = 0x07,
    FEATURE_MCT_READER_DIRECT = 0x08,
    FEATURE_MCT_UNIVERSAL = 0x09,
    FEATURE_IFD_PIN_PROPERTIES = 0x0A,
    FEATURE_ABORT = 0x0B,
    FEATURE_SET_SPE_MESSAGE = 0x0C,
    FEATURE_VERIFY_PIN_DIRECT_APP_ID = 0x0D,
    FEATURE_MODIFY_PIN_DIRECT_APP_ID = 0x0E,
    FEATURE_WRITE_DISPLAY = 0x0F,
    FEATURE_GET_KEY = 0x10,
    FEATURE_IFD_DISPLAY_PROPERTIES = 0x11,
    FEATURE_GET_TLV_PROPERTIES = 0x12,
    FEATURE_CCID_ESC_COMMAND = 0x13,
    FEATURE_EXECUTE_PACE = 0x20,
};

// Features from the reader's answer to the feature request: tag to control
// code. Entries whose value would run past the returned bytes are dropped.
std::map<DRIVER_FEATURES, uint32_t> parseFeatures(const byte_vector& answer, std::size_t returnedLength);

class CardImpl
{
public:
    // Exchanges per response that may announce more data with 61xx.
    static constexpr int MAX_GET_RESPONSE = 32;

    CardImpl(SCARDHANDLE handle, DWORD activeProtocol);
    ~CardImpl();
    CardImpl(const CardImpl&) = delete;
    CardImpl& operator=(const CardImpl&) = delete;

    ResponseApdu transmitBytes(const byte_vector& commandBytes) const;
    void getMoreResponseData(ResponseApdu& response) const;
    ResponseApdu transmitBytesCTL(const byte_vector& commandBytes, uint16_t lang, uint8_t minlen) const;
    ResponseApdu toResponse(byte_vector& buffer, std::size_t length) const;
    bool readerHasPinPad() const;
    void beginTransaction() const;
    void endTransaction() const;
    DWORD protocolValue() const { return ioRequest.dwProtocol; }

private:
    SCARDHANDLE cardHandle;
    SCARD_IO_REQUEST ioRequest;
    std::map<DRIVER_FEATURES, uint32_t> features;
};

} // namespace pcsc_cpp
