/*
 * Builds BMP files in memory and reads them back into images whose pixels can be compared.
 * make_bmp lays out the headers, the colour table and either random rows or a ready run-length
 * stream, which RleWriter can compose code by code. Reading starts with read_layout, which checks
 * the header, clips the wanted region and sets aside zeroed rows. read_bmp then copies plain rows
 * into them or lets decode_stream fill them, and pixel_at looks up values in the result.
 */
#include "support/bmp.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

std::uint16_t get_u16(const ByteVector& bytes, std::size_t offset) {
  // The low byte comes first, and at() throws when the field runs past the end of the bytes.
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

namespace {

bool is_core(std::uint32_t info_size) {
  return info_size == 12;
}

// Whether an info header of info_size bytes holds the field at file offset `at` in full.
bool holds(std::uint32_t info_size, std::size_t at, std::size_t size) {
  // The info header starts at byte 14, so a 4-byte field at 46 needs an info_size of at least 36.
  return at + size <= 14 + std::size_t{info_size};
}

bool os2_v2(std::uint32_t info_size) {
  // A size of 40 is left out on purpose: kBiRle24 counts as run lengths only with the sizes
  // accepted here, both when writing and when reading.
  return info_size == 64 || (info_size >= 16 && info_size < 40);
}

}  // namespace

ByteVector make_bmp(const BmpShape& shape) {
  // Widened before abs, since the most negative 32-bit height has no positive counterpart in 32
  // bits.
  const std::int64_t rows = std::abs(std::int64_t{shape.height});
  const std::int64_t stride = bmp_stride(shape.width, shape.bit_count);
  const std::size_t off_bits = 14 + shape.info_size + shape.table.size();
  const bool run_length = shape.compression == kBiRle8 || shape.compression == kBiRle4 ||
                          (shape.compression == kBiRle24 && os2_v2(shape.info_size));
  const std::size_t pixel_bytes =
      run_length ? shape.stream.size() : static_cast<std::size_t>(rows * stride);
  const std::uint32_t info = shape.info_size;

  // The header bytes start as zeros, so a field that is not written below reads as 0.
  ByteVector bytes(off_bits);
  bytes[0] = 'B';
  bytes[1] = 'M';
  put_u32(bytes, kBfSize, static_cast<std::uint32_t>(off_bits + pixel_bytes));
  put_u32(bytes, kBfOffBits, static_cast<std::uint32_t>(off_bits));
  put_u32(bytes, kBiSize, info);
  // The 12-byte header has 16-bit sizes and no compression field, so neither a negative height nor
  // run lengths can be expressed in it.
  if (is_core(info)) {
    put_u16(bytes, kBcWidth, static_cast<std::uint16_t>(shape.width));
    put_u16(bytes, kBcHeight, static_cast<std::uint16_t>(shape.height));
    put_u16(bytes, 22, 1);  // bcPlanes
    put_u16(bytes, kBcBitCount, shape.bit_count);
  } else {
    const auto u32 = [&](std::size_t at, std::uint32_t value) {
      // A field that a short header lacks is skipped, since its offset would fall in the colour
      // table or the pixels.
      if (holds(info, at, 4)) put_u32(bytes, at, value);
    };
    u32(kBiWidth, static_cast<std::uint32_t>(shape.width));
    u32(kBiHeight, static_cast<std::uint32_t>(shape.height));
    put_u16(bytes, 26, 1);  // biPlanes
    put_u16(bytes, kBiBitCount, shape.bit_count);
    u32(kBiCompression, shape.compression);
    u32(kBiSizeImage, shape.size_image_zero ? 0 : static_cast<std::uint32_t>(pixel_bytes));
    u32(38, 2835);                                                // biXPelsPerMeter, 72 dpi
    u32(42, 2835);                                                // biYPelsPerMeter
    u32(46, static_cast<std::uint32_t>(shape.table.size() / 4));  // biClrUsed
  }
  std::copy(shape.table.begin(), shape.table.end(), bytes.begin() + 14 + info);

  if (run_length) {
    bytes.insert(bytes.end(), shape.stream.begin(), shape.stream.end());
    return bytes;
  }
  // The same seed gives the same bytes each time. The padding at the end of each row is random
  // too, so a reader cannot count on zeros there.
  std::mt19937 random(shape.seed);
  bytes.reserve(off_bits + pixel_bytes);
  for (std::size_t i = 0; i < pixel_bytes; ++i)
    bytes.push_back(static_cast<std::uint8_t>(random()));
  return bytes;
}

// Entry i holds i, 255 - i and i * 7 cut to a byte, so entry 40 is 40, 215, 24. Up to 256 entries
// all differ, which lets a test tell them apart.
ByteVector make_palette(int colours, int entry_size) {
  ByteVector table;
  for (int i = 0; i < colours; ++i) {
    table.insert(table.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                               static_cast<std::uint8_t>(i * 7)});
    if (entry_size == 4) table.push_back(0);
  }
  return table;
}

// n must be from 1 to 255, because a first byte of 0 announces an escape code. For 4-bit pixels,
// value holds two of them, which the run alternates, high half first.
RleWriter& RleWriter::run(int n, std::uint32_t value) {
  bytes.push_back(static_cast<std::uint8_t>(n));
  if (compression == kBiRle24) {
    for (int shift : {0, 8, 16}) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  } else {
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return *this;
}

// Takes 3 to 255 pixels: with 0, 1 or 2 the count byte would be read as end of line, end of bitmap
// or a delta.
RleWriter& RleWriter::absolute(const std::vector<std::uint32_t>& pixels) {
  bytes.push_back(0);
  bytes.push_back(static_cast<std::uint8_t>(pixels.size()));
  const std::size_t start = bytes.size();
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (compression == kBiRle24) {
      for (int shift : {0, 8, 16}) bytes.push_back(static_cast<std::uint8_t>(pixels[i] >> shift));
    } else if (compression == kBiRle4 && i % 2 == 1) {
      // An odd pixel fills the low half of the byte its predecessor began: pixels 1, 2, 3 become
      // 0x12, 0x30.
      bytes.back() = static_cast<std::uint8_t>(bytes.back() | (pixels[i] & 0x0F));
    } else if (compression == kBiRle4) {
      bytes.push_back(static_cast<std::uint8_t>(pixels[i] << 4));
    } else {
      bytes.push_back(static_cast<std::uint8_t>(pixels[i]));
    }
  }
  // Counted from the first data byte, so three 8-bit pixels take 3 bytes and one of padding.
  if ((bytes.size() - start) % 2 == 1) bytes.push_back(0);  // to a 16-bit boundary
  return *this;
}

RleWriter& RleWriter::end_of_line() {
  bytes.insert(bytes.end(), {0, 0});
  return *this;
}

RleWriter& RleWriter::end_of_bitmap() {
  bytes.insert(bytes.end(), {0, 1});
  return *this;
}

// Both steps are unsigned bytes, so the position moves only to the right and on to later stored
// rows, by at most 255 each.
RleWriter& RleWriter::delta(int dx, int dy) {
  bytes.insert(bytes.end(), {0, 2, static_cast<std::uint8_t>(dx), static_cast<std::uint8_t>(dy)});
  return *this;
}

namespace {

void set_pixel(std::uint8_t* row, std::int64_t x, int bit_count, std::uint64_t value) {
  if (bit_count % 8 == 0) {  // whole bytes, the most significant first
    for (int i = 0; i < bit_count / 8; ++i) {
      row[static_cast<std::size_t>(x * bit_count / 8 + i)] =
          static_cast<std::uint8_t>(value >> (bit_count - 8 - 8 * i));
    }
    return;
  }
  for (int i = 0; i < bit_count; ++i) {
    // The value's top bit goes first: a 4-bit 0xA at x = 1 sets bits 4 to 7 of the row to 1, 0, 1,
    // 0.
    set_bit(row, x * bit_count + i, (value >> (bit_count - 1 - i)) & 1);
  }
}

// Decodes the stream at image.off_bits, a code at a time, into image.rows, which hold zeros.
// Gives the stored rows completed when the bytes run out first, or -1 when the stream ends
// properly, at end of bitmap or past the last row.
std::int64_t decode_stream(const ByteVector& bytes, BmpImage& image, std::uint32_t compression) {
  auto at = static_cast<std::size_t>(image.off_bits);
  std::int64_t row = 0;  // stored row
  std::int64_t x = 0;
  const auto end_row = image.first_row + image.row_count;
  // Places `count` pixels from the position on, pixel i of value_of(i), of which only those in
  // the region are kept, and moves on past them all.
  const auto put = [&](int count, const auto& value_of) {
    // Stored rows run from the bottom up unless the image is top-down: with a height of 64, stored
    // row 0 is y = 63.
    const std::int64_t y = image.top_down ? row : image.height - 1 - row;
    if (y >= image.first_row && y < end_row) {
      // A run of 5 at x = 8 with columns 10 to 11 kept gives from = 2 and to = 4. A run wholly
      // outside gives to <= from, and nothing is written.
      const std::int64_t from = std::max<std::int64_t>(0, image.first_column - x);
      const std::int64_t to = std::min<std::int64_t>(count, image.end_column - x);
      for (std::int64_t i = from; i < to; ++i) {
        set_pixel(row_of(image, y), x + i - image.first_column, image.bit_count, value_of(i));
      }
    }
    x += count;
  };
  const auto colour = [&](std::size_t from) {  // B, G, R as the 24-bit pixel's bytes
    // The first byte becomes the top one because set_pixel writes the top byte first, so stream
    // bytes 1, 2, 3 reach the row in that order.
    return std::uint64_t{bytes[from]} << 16 | std::uint64_t{bytes[from + 1]} << 8 | bytes[from + 2];
  };
  while (row < image.height) {
    // Each code is checked for its full length before it is used, so a cut inside a code reports
    // the rows finished before it.
    if (at + 2 > bytes.size()) return row;
    const int count = bytes[at];
    const int second = bytes[at + 1];
    if (count > 0) {
      if (compression == kBiRle24) {
        if (at + 4 > bytes.size()) return row;
        const std::uint64_t value = colour(at + 1);
        put(count, [&](std::int64_t) { return value; });
        at += 4;
      } else {
        put(count, [&](std::int64_t i) -> std::uint64_t {
          // A 4-bit run of 5 with the byte 0x12 gives 1, 2, 1, 2, 1.
          return compression == kBiRle8 ? second : i % 2 == 0 ? second >> 4 : second & 0x0F;
        });
        at += 2;
      }
    } else if (second == 0) {
      ++row;
      x = 0;
      at += 2;
    } else if (second == 1) {
      image.data_end = static_cast<std::int64_t>(at + 2);
      return -1;
    } else if (second == 2) {
      if (at + 4 > bytes.size()) return row;
      x += bytes[at + 2];
      // Pixels passed over keep their zeros. The row may land past the last one, which ends the
      // loop as a proper end.
      row += bytes[at + 3];
      at += 4;
    } else {
      const std::size_t data = compression == kBiRle8   ? std::size_t(second)
                               : compression == kBiRle4 ? (std::size_t(second) + 1) / 2
                                                        : 3 * std::size_t(second);
      // Padding is part of the code and must be present: 5 pixels of 4 bits take 3 data bytes, so
      // the length is 2 + 4 = 6.
      const std::size_t length = 2 + (data + 1) / 2 * 2;
      if (at + length > bytes.size()) return row;
      const std::size_t from = at + 2;
      put(second, [&](std::int64_t i) -> std::uint64_t {
        const auto n = static_cast<std::size_t>(i);
        if (compression == kBiRle8) return bytes[from + n];
        if (compression == kBiRle4)
          return n % 2 == 0 ? bytes[from + n / 2] >> 4 : bytes[from + n / 2] & 0x0F;
        return colour(from + 3 * n);
      });
      at += length;
    }
  }
  // No end-of-bitmap code was met before the rows were full, so the data ends after the last code
  // used.
  image.data_end = static_cast<std::int64_t>(at);
  return -1;
}

// The image's header, and the region's pixels, all zero.
BmpImage read_layout(const ByteVector& bytes, const BmpRegion& region) {
  BmpImage image{};
  image.info_size = get_u32(bytes, kBiSize);
  std::uint32_t compression = 0;
  if (is_core(image.info_size)) {
    image.width = get_u16(bytes, kBcWidth);
    image.height = get_u16(bytes, kBcHeight);
    image.bit_count = get_u16(bytes, kBcBitCount);
  } else {
    const std::int32_t height = get_i32(bytes, kBiHeight);
    image.width = get_i32(bytes, kBiWidth);
    image.height = std::abs(std::int64_t{height});
    image.top_down = height < 0;
    image.bit_count = get_u16(bytes, kBiBitCount);
    // A header too short for the field leaves compression at 0, and the rows are read as plain.
    if (holds(image.info_size, kBiCompression, 4)) compression = get_u32(bytes, kBiCompression);
  }
  // Each method counts only with its own pixel depth. Any other pairing is treated as plain rows
  // and must pass their length check.
  image.run_length = (compression == kBiRle8 && image.bit_count == 8) ||
                     (compression == kBiRle4 && image.bit_count == 4) ||
                     (compression == kBiRle24 && image.bit_count == 24 && os2_v2(image.info_size));
  image.off_bits = get_u32(bytes, kBfOffBits);
  image.stride = bmp_stride(image.width, image.bit_count);
  // With both at least 1 the stride is at least 4, so the division below never divides by zero.
  if (image.width < 1 || image.bit_count < 1) throw std::runtime_error("not a BMP image");
  // Plain rows must all be there, which bounds what is kept to the file's own size; checked
  // before anything is kept, since a header may claim rows by the gigabyte.
  const auto size = static_cast<std::int64_t>(bytes.size());
  // The offset is tested first so that the difference is not negative, and dividing avoids height
  // * stride, which could overflow 64 bits for a header with huge claims.
  if (!image.run_length &&
      (image.off_bits > size || image.height > (size - image.off_bits) / image.stride)) {
    throw std::runtime_error("the rows are cut short");
  }
  image.first_row = std::clamp<std::int64_t>(region.y1, 0, image.height);
  // Clamping from first_row up makes a region with y2 below y1 empty instead of negative.
  const std::int64_t end_row = std::clamp<std::int64_t>(region.y2, image.first_row, image.height);
  // Plain rows are all in the file, so keeping them whole costs no more than the file; a stream
  // may claim rows far wider than its bytes, so only the region's columns of it are kept.
  image.first_column = image.run_length ? std::clamp<std::int64_t>(region.x1, 0, image.width) : 0;
  image.end_column = image.run_length
                         ? std::clamp<std::int64_t>(region.x2, image.first_column, image.width)
                         : image.width;
  // Kept columns of a stream are packed from the row's first bit and rounded up to bytes, not to
  // 32-bit words: 5 columns of 4 bits take 27 / 8 = 3 bytes.
  image.row_bytes = image.run_length
                        ? ((image.end_column - image.first_column) * image.bit_count + 7) / 8
                        : image.stride;
  image.row_count = end_row - image.first_row;
  image.pixels.assign(static_cast<std::size_t>(image.row_count * image.row_bytes), 0);
  return image;
}

// Meant for run-length images, where read_layout has already tied each depth to one method.
std::uint32_t compression_of(const BmpImage& image) {
  return image.bit_count == 8 ? kBiRle8 : image.bit_count == 4 ? kBiRle4 : kBiRle24;
}

}  // namespace

BmpImage read_bmp(const ByteVector& bytes, const BmpRegion& region) {
  BmpImage image = read_layout(bytes, region);
  if (image.run_length) {
    // A stream has no index of its rows, so it is decoded from its start whatever the region. Any
    // count from 0 up means that the bytes ran out.
    if (decode_stream(bytes, image, compression_of(image)) >= 0) {
      throw std::runtime_error("the stream is cut short");
    }
    return image;
  }
  // Covers every stored row, not just the region's, so an empty region still tells where the pixel
  // data ends.
  image.data_end = image.off_bits + image.height * image.stride;
  for (std::int64_t y = image.first_row; y < image.first_row + image.row_count; ++y) {
    const std::int64_t stored = image.top_down ? y : image.height - 1 - y;
    const std::uint8_t* row = bytes.data() + image.off_bits + stored * image.stride;
    std::copy(row, row + image.stride, row_of(image, y));
  }
  return image;
}

std::int64_t rle_rows_completed(const ByteVector& bytes) {
  // The empty region keeps no pixels, yet the whole stream is still walked, so counting costs no
  // memory for rows. The result is -1 when the stream ends properly.
  BmpImage image = read_layout(bytes, {0, 0, 0, 0});
  return decode_stream(bytes, image, compression_of(image));
}

// `at` is an offset in the file, while the header stores it from byte 14 on: 1000 is written as
// 986. The header must be long enough for these fields, and the profile's bytes should be in the
// file already, since the file size is taken from it here.
void point_to_profile(ByteVector& file, std::uint32_t cs_type, std::int64_t at,
                      std::uint32_t size) {
  put_u32(file, kBfSize, static_cast<std::uint32_t>(file.size()));
  put_u32(file, kBv5CsType, cs_type);
  put_u32(file, kBv5ProfileData, static_cast<std::uint32_t>(at - 14));  // from biSize on
  put_u32(file, kBv5ProfileSize, size);
}

// Gives the profile's bytes only when they lie wholly after the pixel data and inside the file,
// and otherwise nothing. A file whose pixels are cut short makes read_bmp throw instead.
ByteVector trailing_profile_of(const ByteVector& bytes) {
  if (get_u32(bytes, kBiSize) < 124) return {};
  const std::uint32_t cs_type = get_u32(bytes, kBv5CsType);
  if (cs_type != kCsEmbedded && cs_type != kCsLinked) return {};
  const BmpImage image = read_bmp(bytes, {0, 0, 0, 0});
  // Summed in 64 bits, so large offsets and sizes from the header cannot wrap round and pass the
  // bounds check.
  const std::int64_t start = 14 + std::int64_t{get_u32(bytes, kBv5ProfileData)};
  const std::int64_t size = get_u32(bytes, kBv5ProfileSize);
  if (start < image.data_end || start + size > static_cast<std::int64_t>(bytes.size())) return {};
  return ByteVector(bytes.begin() + start, bytes.begin() + start + size);
}

// x and y count from the whole image's corner and must lie in the part that was kept. Bits are
// gathered top first, matching set_pixel: row bytes 1, 2, 3 of a 24-bit pixel give 0x010203.
std::uint64_t pixel_at(const BmpImage& image, std::int64_t x, std::int64_t y) {
  const std::uint8_t* row = row_of(image, y);
  std::uint64_t value = 0;
  for (int i = 0; i < image.bit_count; ++i)
    value = value << 1 | bit_at(row, (x - image.first_column) * image.bit_count + i);
  return value;
}
