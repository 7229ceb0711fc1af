#pragma once

#include <stdint.h>

// Reading and storing 16-, 32- and 64-bit values in a given byte order.
// "Native" is the processor's own order. An order flag of non-zero means
// the bytes are stored little-endian, 0 big-endian (what byteorder() gives).

#ifdef __cplusplus
extern "C" {
#endif

int byteorder(void);

uint16_t byteorder_be_to_u16_native(const uint8_t* bytes);
uint16_t byteorder_le_to_u16_native(const uint8_t* bytes);
uint16_t byteorder_to_u16_native(int littleEndian, const uint8_t* bytes);
uint16_t byteorder_ne_to_u16_le(uint16_t value);
uint16_t byteorder_ne_to_u16_be(uint16_t value);

uint32_t byteorder_be_to_u32_native(const uint8_t* bytes);
uint32_t byteorder_le_to_u32_native(const uint8_t* bytes);
uint32_t byteorder_to_u32_native(int littleEndian, const uint8_t* bytes);
uint32_t byteorder_ne_to_u32_le(uint32_t value);
uint32_t byteorder_ne_to_u32_be(uint32_t value);

uint64_t byteorder_be_to_u64_native(const uint8_t* bytes);
uint64_t byteorder_le_to_u64_native(const uint8_t* bytes);
uint64_t byteorder_to_u64_native(int littleEndian, const uint8_t* bytes);

#ifdef __cplusplus
}
#endif
