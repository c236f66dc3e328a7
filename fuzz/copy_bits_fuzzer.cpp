// copy_bits against a bit-at-a-time reference. The input gives two positions, a count and the
// bytes of both arrays. The source array is exactly as long as copy_bits may read, so the
// sanitizer catches any read past it; guard bytes around the destination catch stray writes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crop/crop.h"
#include "support/bits.h"

using namespace tolvane;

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
  reference_copy_bits(expected.data(), src.data(), kGuard * 8 + dst_bit, src_bit, bit_count);
  copy_bits(dst.data() + kGuard, src.data(), dst_bit, src_bit, bit_count);
  if (dst != expected) std::abort();
  return 0;
}
