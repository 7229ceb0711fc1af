/*
 * Converts between byte sequences of a stated order and the processor's own integers. The reading
 * functions build a value by shifting, so they work alike on every processor; the storing
 * functions return an integer whose memory image has the wanted order. Templates cannot have C
 * linkage, so each exported function is a thin wrapper that fixes the width and the order.
 */
#include "byteorder.h"

#include <bit>
#include <cstring>

namespace {

// byteorder() can report only two orders, so a processor with a third one must fail to compile.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian processors are not supported");

constexpr bool NATIVE_LITTLE = std::endian::native == std::endian::little;

// Assembled arithmetically, so the result does not depend on the
// processor's order and needs no alignment.
template <typename T>
T readBig(const uint8_t* bytes)
{
    // Bytes 01 02 give 0x01, then 0x0100 | 0x02 = 0x0102. Exactly sizeof(T) bytes are read, and
    // the caller must provide them.
    T value = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) {
        value = T(value << 8) | bytes[i];
    }
    return value;
}

template <typename T>
T readLittle(const uint8_t* bytes)
{
    T value = 0;
    // Walks from the last byte to the first. Testing before the decrement ends the unsigned loop
    // at 0 without an index that has wrapped around.
    for (unsigned i = sizeof(T); i-- > 0;) {
        value = T(value << 8) | bytes[i];
    }
    return value;
}

// The value whose bytes in memory are `value` in the wanted order.
template <typename T>
T storeAs(T value, bool little)
{
    uint8_t bytes[sizeof(T)];
    for (unsigned i = 0; i < sizeof(T); ++i) {
        // For 0x1234 in big-endian order the shifts are 8 and 0, so memory holds 12 34. On a
        // little-endian processor the returned number is then 0x3412, fit for copying out but not
        // for arithmetic.
        const unsigned shift = 8 * (little ? i : sizeof(T) - 1 - i);
        bytes[i] = uint8_t(value >> shift);
    }
    T stored;
    // memcpy copies the bytes unchanged and avoids reading the array through a pointer of another
    // type.
    std::memcpy(&stored, bytes, sizeof stored);
    return stored;
}

} // namespace

extern "C" {

int byteorder(void)
{
    return NATIVE_LITTLE ? 1 : 0;
}

uint16_t byteorder_be_to_u16_native(const uint8_t* bytes)
{
    return readBig<uint16_t>(bytes);
}

uint16_t byteorder_le_to_u16_native(const uint8_t* bytes)
{
    return readLittle<uint16_t>(bytes);
}

uint16_t byteorder_to_u16_native(int littleEndian, const uint8_t* bytes)
{
    // Any non-zero flag selects little-endian, so the result of byteorder() can be passed
    // directly.
    return littleEndian ? readLittle<uint16_t>(bytes) : readBig<uint16_t>(bytes);
}

uint16_t byteorder_ne_to_u16_le(uint16_t value)
{
    return storeAs(value, true);
}

uint16_t byteorder_ne_to_u16_be(uint16_t value)
{
    return storeAs(value, false);
}

uint32_t byteorder_be_to_u32_native(const uint8_t* bytes)
{
    return readBig<uint32_t>(bytes);
}

uint32_t byteorder_le_to_u32_native(const uint8_t* bytes)
{
    return readLittle<uint32_t>(bytes);
}

uint32_t byteorder_to_u32_native(int littleEndian, const uint8_t* bytes)
{
    return littleEndian ? readLittle<uint32_t>(bytes) : readBig<uint32_t>(bytes);
}

uint32_t byteorder_ne_to_u32_le(uint32_t value)
{
    return storeAs(value, true);
}

uint32_t byteorder_ne_to_u32_be(uint32_t value)
{
    return storeAs(value, false);
}

uint64_t byteorder_be_to_u64_native(const uint8_t* bytes)
{
    return readBig<uint64_t>(bytes);
}

uint64_t byteorder_le_to_u64_native(const uint8_t* bytes)
{
    return readLittle<uint64_t>(bytes);
}

uint64_t byteorder_to_u64_native(int littleEndian, const uint8_t* bytes)
{
    return littleEndian ? readLittle<uint64_t>(bytes) : readBig<uint64_t>(bytes);
}

} // extern "C"
