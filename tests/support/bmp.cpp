#include "support/bmp.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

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

ByteVector make_bmp(const BmpShape& shape) {
  const std::int64_t rows = std::abs(std::int64_t{shape.height});
  const std::int64_t stride = bmp_stride(shape.width, shape.bit_count);
  const std::size_t off_bits = 14 + shape.info_size + shape.table.size();
  const std::size_t pixel_bytes = static_cast<std::size_t>(rows * stride);

  ByteVector bytes(off_bits);
  bytes[0] = 'B';
  bytes[1] = 'M';
  put_u32(bytes, kBfSize, static_cast<std::uint32_t>(off_bits + pixel_bytes));
  put_u32(bytes, kBfOffBits, static_cast<std::uint32_t>(off_bits));
  put_u32(bytes, kBiSize, shape.info_size);
  put_u32(bytes, kBiWidth, static_cast<std::uint32_t>(shape.width));
  put_u32(bytes, kBiHeight, static_cast<std::uint32_t>(shape.height));
  put_u16(bytes, 26, 1);  // biPlanes
  put_u16(bytes, kBiBitCount, shape.bit_count);
  put_u32(bytes, kBiCompression, shape.compression);
  put_u32(bytes, kBiSizeImage, shape.size_image_zero ? 0 : static_cast<std::uint32_t>(pixel_bytes));
  put_u32(bytes, 38, 2835);  // biXPelsPerMeter, 72 dpi
  put_u32(bytes, 42, 2835);  // biYPelsPerMeter
  put_u32(bytes, 46, static_cast<std::uint32_t>(shape.table.size() / 4));  // biClrUsed
  std::copy(shape.table.begin(), shape.table.end(), bytes.begin() + 14 + shape.info_size);

  std::mt19937 random(shape.seed);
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

BmpImage read_bmp(const ByteVector& bytes) {
  const std::int32_t height = get_i32(bytes, kBiHeight);
  BmpImage image{};
  image.width = get_i32(bytes, kBiWidth);
  image.height = std::abs(std::int64_t{height});
  image.top_down = height < 0;
  image.bit_count = get_u16(bytes, kBiBitCount);
  image.off_bits = get_u32(bytes, kBfOffBits);
  image.stride = bmp_stride(image.width, image.bit_count);
  if (image.width < 1 || image.bit_count < 1 ||
      image.off_bits + image.height * image.stride > static_cast<std::int64_t>(bytes.size())) {
    throw std::runtime_error("not a whole BMP file");
  }
  image.rows.resize(static_cast<std::size_t>(image.height));
  for (std::int64_t i = 0; i < image.height; ++i) {
    const std::int64_t y = image.top_down ? i : image.height - 1 - i;
    const auto start = bytes.begin() + image.off_bits + i * image.stride;
    image.rows[static_cast<std::size_t>(y)].assign(start, start + image.stride);
  }
  return image;
}

ByteVector trailing_profile_of(const ByteVector& bytes) {
  constexpr std::uint32_t kEmbedded = 0x4D424544;  // 'MBED'
  constexpr std::uint32_t kLinked = 0x4C494E4B;    // 'LINK'
  if (get_u32(bytes, kBiSize) < 124) return {};
  const std::uint32_t cs_type = get_u32(bytes, kBv5CsType);
  if (cs_type != kEmbedded && cs_type != kLinked) return {};
  const BmpImage image = read_bmp(bytes);
  const std::int64_t start = 14 + std::int64_t{get_u32(bytes, kBv5ProfileData)};
  const std::int64_t size = get_u32(bytes, kBv5ProfileSize);
  if (start < image.off_bits + image.height * image.stride ||
      start + size > static_cast<std::int64_t>(bytes.size())) {
    return {};
  }
  return ByteVector(bytes.begin() + start, bytes.begin() + start + size);
}

std::uint64_t pixel_at(const BmpImage& image, std::int64_t x, std::int64_t y) {
  const std::uint8_t* row = image.rows[static_cast<std::size_t>(y)].data();
  std::uint64_t value = 0;
  for (int i = 0; i < image.bit_count; ++i)
    value = value << 1 | bit_at(row, x * image.bit_count + i);
  return value;
}
