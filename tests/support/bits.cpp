/*
 * Reads, writes and copies single bits and runs of bits in byte arrays, counting from the top bit
 * of byte 0. The plain copy goes bit by bit through bit_at and set_bit. The chunked copy moves
 * whole bytes when both offsets allow it, then passes the rest through load_bits and store_bits.
 */
#include "support/bits.h"

#include <cstring>

bool bit_at(const std::uint8_t* bytes, std::int64_t bit) {
  return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

void set_bit(std::uint8_t* bytes, std::int64_t bit, bool value) {
  std::uint8_t& byte = bytes[bit / 8];
  const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
  byte = static_cast<std::uint8_t>(value ? byte | mask : byte & ~mask);
}

void reference_copy_bits(std::uint8_t* dst, const std::uint8_t* src, std::int64_t dst_bit,
                         std::int64_t src_bit, std::int64_t bit_count) {
  for (std::int64_t k = 0; k < bit_count; ++k) set_bit(dst, dst_bit + k, bit_at(src, src_bit + k));
}

namespace {

// The n bits (1 to 32) from array bit `bit` on, as a number whose last bit is the range's last.
std::uint64_t load_bits(const std::uint8_t* bytes, std::int64_t bit, int n) {
  const std::int64_t first = bit / 8;
  const std::int64_t last = (bit + n - 1) / 8;
  std::uint64_t word = 0;
  // 32 bits starting inside a byte touch at most 5 bytes, so the 64-bit word holds them all.
  for (std::int64_t i = first; i <= last; ++i) word = word << 8 | bytes[i];
  // With bit 6 and n 5, bytes 0 and 1 are loaded and 16 - 11 = 5 bits are shifted out.
  const auto after = static_cast<int>((last + 1) * 8 - (bit + n));  // bits past the range
  return (word >> after) & ((std::uint64_t{1} << n) - 1);
}

void store_bits(std::uint8_t* bytes, std::int64_t bit, int n, std::uint64_t value) {
  const std::int64_t first = bit / 8;
  const std::int64_t last = (bit + n - 1) / 8;
  std::uint64_t word = 0;
  for (std::int64_t i = first; i <= last; ++i) word = word << 8 | bytes[i];
  const auto after = static_cast<int>((last + 1) * 8 - (bit + n));
  const std::uint64_t mask = ((std::uint64_t{1} << n) - 1) << after;
  // Neighbouring bits in the end bytes are kept. The value must fit in n bits, as load_bits
  // ensures, or it would spill into the bits before the range.
  word = (word & ~mask) | (value << after);
  for (std::int64_t i = last; i >= first; --i, word >>= 8)
    bytes[i] = static_cast<std::uint8_t>(word);
}

}  // namespace

void chunked_copy_bits(std::uint8_t* dst, const std::uint8_t* src, std::int64_t dst_bit,
                       std::int64_t src_bit, std::int64_t bit_count) {
  if (dst_bit % 8 == 0 && src_bit % 8 == 0) {
    const std::int64_t bytes = bit_count / 8;
    if (bytes > 0)
      std::memcpy(dst + dst_bit / 8, src + src_bit / 8, static_cast<std::size_t>(bytes));
    // Fewer than 8 bits are then left for the loop.
    dst_bit += bytes * 8;
    src_bit += bytes * 8;
    bit_count -= bytes * 8;
  }
  while (bit_count > 0) {
    const int n = bit_count < 32 ? static_cast<int>(bit_count) : 32;
    store_bits(dst, dst_bit, n, load_bits(src, src_bit, n));
    dst_bit += n;
    src_bit += n;
    bit_count -= n;
  }
}

std::int64_t bmp_stride(std::int64_t width, std::int64_t bit_count) {
  // 3 pixels of 24 bits are 72 bits, so 3 words or 12 bytes.
  return (width * bit_count + 31) / 32 * 4;
}
