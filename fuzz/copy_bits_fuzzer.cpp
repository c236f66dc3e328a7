// copy_bits against a bit-at-a-time reference. The input gives two positions, a count and the
// bytes of both arrays. The source array is exactly as long as copy_bits may read, so the
// sanitizer catches any read past it; guard bytes around the destination catch stray writes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crop/crop.h"

namespace {

bool bit_at(const std::vector<std::uint8_t>& bytes, std::int64_t bit) {
  return (bytes[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1;
}

void set_bit(std::vector<std::uint8_t>& bytes, std::int64_t bit, bool value) {
  auto& byte = bytes[static_cast<std::size_t>(bit / 8)];
  const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
  byte = static_cast<std::uint8_t>(value ? byte | mask : byte & ~mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return -1;
  const auto u16 = [data](std::size_t at) { return data[at] | data[at + 1] << 8; };
  const std::int32_t dst_bit = u16(0) % 128;
  std::int32_t src_bit = u16(2) % 128;
  const std::int32_t bit_count = u16(4) % 2048;
  // copy_bits reads the byte before the source start when the destination's bit offset in its
  // byte is the greater; that byte must exist.
  if (dst_bit % 8 > src_bit % 8 && src_bit < 8) src_bit += 8;
  data += 6;
  size -= 6;
  std::size_t at = 0;
  const auto next_byte = [&] { return size == 0 ? std::uint8_t{0x5A} : data[at++ % size]; };

  constexpr std::int64_t kGuard = 16;
  std::vector<std::uint8_t> src(static_cast<std::size_t>((src_bit + bit_count) / 8 + 2));
  std::vector<std::uint8_t> dst(
      static_cast<std::size_t>(kGuard + (dst_bit + bit_count) / 8 + 1 + kGuard));
  for (auto& byte : src) byte = next_byte();
  for (auto& byte : dst) byte = static_cast<std::uint8_t>(~next_byte());

  std::vector<std::uint8_t> expected = dst;
  for (std::int64_t k = 0; k < bit_count; ++k) {
    set_bit(expected, kGuard * 8 + dst_bit + k, bit_at(src, src_bit + k));
  }
  copy_bits(dst.data() + kGuard, src.data(), dst_bit, src_bit, bit_count);
  if (dst != expected) std::abort();
  return 0;
}
