/*
 * Checks the byte order helpers in both directions: reads turn a byte array into a native integer,
 * stores turn a native integer into one whose memory has the wanted order. Stored values are
 * therefore compared as bytes in memory, and some expectations hold only on a little-endian host.
 */
#include "byteorder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Shows a value as it lies in memory, lowest address first: on a little-endian host a plain
// uint16_t 0x0105 gives 05 01.
template <typename T>
std::vector<uint8_t> memoryOf(T value)
{
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

} // namespace

TEST(byteorder, reads)
{
    const uint8_t b16[] {0x12, 0x34};
    EXPECT_EQ(byteorder_be_to_u16_native(b16), 0x1234);
    EXPECT_EQ(byteorder_le_to_u16_native(b16), 0x3412);
    EXPECT_EQ(byteorder_to_u16_native(0, b16), 0x1234);
    EXPECT_EQ(byteorder_to_u16_native(1, b16), 0x3412);

    const uint8_t b32[] {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(byteorder_be_to_u32_native(b32), 0x12345678u);
    EXPECT_EQ(byteorder_le_to_u32_native(b32), 0x78563412u);
    EXPECT_EQ(byteorder_to_u32_native(0, b32), 0x12345678u);
    EXPECT_EQ(byteorder_to_u32_native(1, b32), 0x78563412u);

    const uint8_t b64[] {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(byteorder_be_to_u64_native(b64), 0x0102030405060708ull);
    EXPECT_EQ(byteorder_le_to_u64_native(b64), 0x0807060504030201ull);
    EXPECT_EQ(byteorder_to_u64_native(byteorder(), b64), 0x0807060504030201ull); // little-endian target
}

TEST(byteorder, stores)
{
    // 1 stands for little-endian, the same code the run-time readers take as their first argument.
    EXPECT_EQ(byteorder(), 1);
    EXPECT_EQ(memoryOf(byteorder_ne_to_u16_be(0x0105)), (std::vector<uint8_t> {0x01, 0x05}));
    EXPECT_EQ(memoryOf(byteorder_ne_to_u16_le(0x0105)), (std::vector<uint8_t> {0x05, 0x01}));
    EXPECT_EQ(memoryOf(byteorder_ne_to_u32_be(0x12345678)), (std::vector<uint8_t> {0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(memoryOf(byteorder_ne_to_u32_le(0x12345678)), (std::vector<uint8_t> {0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(byteorder_ne_to_u32_be(0), 0u);
}
