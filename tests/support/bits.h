// Bits of byte arrays as BMP rows number them, one at a time: slow and plain, the reference
// that the engine's word-at-a-time copy is measured against.
#pragma once

#include <cstdint>
#include <vector>

using ByteVector = std::vector<std::uint8_t>;

// Array bit `bit`: bit 7 - bit % 8 of byte bit / 8, so bit 0 is the 0x80 bit of byte 0.
bool bit_at(const std::uint8_t* bytes, std::int64_t bit);
void set_bit(std::uint8_t* bytes, std::int64_t bit, bool value);

// Gives dst's bits dst_bit .. dst_bit + bit_count - 1 the values of src's bits from src_bit
// on, one bit at a time.
void reference_copy_bits(std::uint8_t* dst, const std::uint8_t* src, std::int64_t dst_bit,
                         std::int64_t src_bit, std::int64_t bit_count);

// The same copy as reference_copy_bits, whole bytes at a time where both sides start on a byte
// and 32 bits at a time where they do not: fast enough for the tests' reader and checker to
// copy whole windows, and by another route than the engine's, which shifts pairs of bytes.
// Reads and writes only the bytes that hold bits of the two ranges.
void chunked_copy_bits(std::uint8_t* dst, const std::uint8_t* src, std::int64_t dst_bit,
                       std::int64_t src_bit, std::int64_t bit_count);

// Bytes per stored row of `width` pixels: the bits rounded up to whole 32-bit words.
std::int64_t bmp_stride(std::int64_t width, std::int64_t bit_count);
