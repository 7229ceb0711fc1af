/*
 * Serialises short commands for sending and puts responses back into wire order.
 */
#include <pcsc-cpp/pcsc-cpp.h>

namespace pcsc_cpp {

byte_vector CommandApdu::toBytes() const
{
    // Short APDUs only: no extended lengths, no command chaining.
    if (data.size() >= 256) {
        throw std::invalid_argument("Command chaining not supported");
    }
    if (le != NO_LE && le > 256) {
        throw std::invalid_argument("LE larger than response size");
    }
    byte_vector bytes {cla, ins, p1, p2};
    // Four header bytes, one length byte and one Le byte make the 6.
    bytes.reserve(6 + data.size());
    if (!data.empty()) {
        // Empty data gets no length byte at all.
        bytes.push_back(static_cast<byte_type>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    if (le != NO_LE) {
        // 256 becomes 00, while 16 stays 10 hex.
        bytes.push_back(static_cast<byte_type>(le % 256));
    }
    return bytes;
}

byte_vector ResponseApdu::toBytes() const
{
    byte_vector bytes = data;
    bytes.push_back(sw1);
    bytes.push_back(sw2);
    return bytes;
}

} // namespace pcsc_cpp
