#include "support/bits.h"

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

std::int64_t bmp_stride(std::int64_t width, std::int64_t bit_count) {
  return (width * bit_count + 31) / 32 * 4;
}
