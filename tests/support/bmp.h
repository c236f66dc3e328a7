// A BMP writer and reader for the tests, written from the file format alone and sharing no
// code with the engine, so that a misreading in one of them shows up as a failure.
#pragma once

#include <cstdint>
#include <vector>

#include "support/bits.h"

std::uint16_t get_u16(const ByteVector& bytes, std::size_t offset);
std::uint32_t get_u32(const ByteVector& bytes, std::size_t offset);
std::int32_t get_i32(const ByteVector& bytes, std::size_t offset);
void put_u16(ByteVector& bytes, std::size_t offset, std::uint16_t value);
void put_u32(ByteVector& bytes, std::size_t offset, std::uint32_t value);

// Header field offsets, as in the published format.
enum Field : std::size_t {
  kBfSize = 2,
  kBfOffBits = 10,
  kBiSize = 14,
  kBiWidth = 18,
  kBiHeight = 22,
  kBiBitCount = 28,
  kBiCompression = 30,
  kBiSizeImage = 34,
  kBv5CsType = 70,  // BITMAPV5HEADER only
  kBv5ProfileData = 126,
  kBv5ProfileSize = 130,
};

// What make_bmp writes.
struct BmpShape {
  std::int32_t width = 13;
  std::int32_t height = 7;  // negative for a top-down file
  std::uint16_t bit_count = 24;
  std::uint32_t compression = 0;
  std::uint32_t info_size = 40;  // biSize; the bytes of the info header past 40 are zero
  ByteVector table = {};         // what follows the info header: bit masks, colour table
  bool size_image_zero = false;  // biSizeImage 0, as writers may leave it, else the true size
  std::uint32_t seed = 1;        // the rows, pad bits included, are pseudo-random bytes
};

// A whole file: header, the rest of the info header, the table, then the rows.
ByteVector make_bmp(const BmpShape& shape);

// A colour table of that many 4-byte entries, each different.
ByteVector make_palette(int colours);

// The tests' reading of a file's image.
struct BmpImage {
  std::int64_t width;
  std::int64_t height;  // always positive
  bool top_down;
  int bit_count;
  std::int64_t off_bits;  // where the header and the bytes up to the rows end
  std::int64_t stride;
  std::vector<ByteVector> rows;  // image row y (0 = top) at rows[y], as stored, pad bits too
};

// Reads a file whose rows are all there; throws std::runtime_error for anything else.
BmpImage read_bmp(const ByteVector& bytes);

// The colour profile that a BITMAPV5HEADER places after the rows, or nothing.
ByteVector trailing_profile_of(const ByteVector& bytes);

// Pixel x of image row y as an unsigned number of bit_count bits.
std::uint64_t pixel_at(const BmpImage& image, std::int64_t x, std::int64_t y);
