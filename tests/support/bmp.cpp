#include "support/bmp.h"

#include <algorithm>
#include <cstdlib>
#include <random>

std::uint16_t get_u16(const ByteVector& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

std::uint32_t get_u32(const ByteVector& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes.at(offset + i)} << (8 * i);
  return value;
}

std::int32_t get_i32(const ByteVector& bytes, std::size_t offset) {
  return static_cast<std::int32_t>(get_u32(bytes, offset));
}

void put_u16(ByteVector& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::uint8_t>(value);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(ByteVector& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

ByteVector make_bmp(const BmpSpec& spec) {
  const std::int64_t rows = std::abs(std::int64_t{spec.height});
  const std::int64_t stride = (std::int64_t{spec.width} * spec.bit_count + 31) / 32 * 4;
  const std::size_t off_bits = 14 + spec.info_size + spec.table.size();
  const std::size_t pixel_bytes = static_cast<std::size_t>(rows * stride);

  ByteVector bytes(off_bits);
  bytes[0] = 'B';
  bytes[1] = 'M';
  put_u32(bytes, kBfSize, static_cast<std::uint32_t>(off_bits + pixel_bytes));
  put_u32(bytes, kBfOffBits, static_cast<std::uint32_t>(off_bits));
  put_u32(bytes, kBiSize, spec.info_size);
  put_u32(bytes, kBiWidth, static_cast<std::uint32_t>(spec.width));
  put_u32(bytes, kBiHeight, static_cast<std::uint32_t>(spec.height));
  put_u16(bytes, 26, 1);  // biPlanes
  put_u16(bytes, kBiBitCount, spec.bit_count);
  put_u32(bytes, kBiCompression, spec.compression);
  put_u32(bytes, kBiSizeImage, spec.size_image_zero ? 0 : static_cast<std::uint32_t>(pixel_bytes));
  put_u32(bytes, 38, 2835);                                               // biXPelsPerMeter, 72 dpi
  put_u32(bytes, 42, 2835);                                               // biYPelsPerMeter
  put_u32(bytes, 46, static_cast<std::uint32_t>(spec.table.size() / 4));  // biClrUsed
  std::copy(spec.table.begin(), spec.table.end(), bytes.begin() + 14 + spec.info_size);

  std::mt19937 random(spec.seed);
  bytes.reserve(off_bits + pixel_bytes);
  for (std::size_t i = 0; i < pixel_bytes; ++i)
    bytes.push_back(static_cast<std::uint8_t>(random()));
  return bytes;
}

ByteVector make_palette(int colours) {
  ByteVector table;
  for (int i = 0; i < colours; ++i) {
    table.insert(table.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                               static_cast<std::uint8_t>(i * 7), 0});
  }
  return table;
}

BmpLayout layout_of(const ByteVector& bytes) {
  const std::int32_t height = get_i32(bytes, kBiHeight);
  BmpLayout layout{};
  layout.width = get_i32(bytes, kBiWidth);
  layout.height = std::abs(std::int64_t{height});
  layout.top_down = height < 0;
  layout.bit_count = get_u16(bytes, kBiBitCount);
  layout.off_bits = get_u32(bytes, kBfOffBits);
  layout.stride = (layout.width * layout.bit_count + 31) / 32 * 4;
  return layout;
}

const std::uint8_t* image_row(const ByteVector& bytes, const BmpLayout& layout, std::int64_t y) {
  const std::int64_t stored = layout.top_down ? y : layout.height - 1 - y;
  return bytes.data() + layout.off_bits + stored * layout.stride;
}

bool bit_at(const std::uint8_t* row, std::int64_t bit) {
  return (row[bit / 8] >> (7 - bit % 8)) & 1;
}

std::uint64_t pixel_at(const ByteVector& bytes, const BmpLayout& layout, std::int64_t x,
                       std::int64_t y) {
  const std::uint8_t* row = image_row(bytes, layout, y);
  std::uint64_t value = 0;
  for (int i = 0; i < layout.bit_count; ++i)
    value = value << 1 | bit_at(row, x * layout.bit_count + i);
  return value;
}
