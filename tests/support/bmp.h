// A BMP writer and reader for the tests, written from the file format alone and sharing no
// code with the engine, so that a misreading in one of them shows up as a failure.
#pragma once

#include <cstdint>
#include <vector>

using ByteVector = std::vector<std::uint8_t>;

std::uint16_t get_u16(const ByteVector& bytes, std::size_t offset);
std::uint32_t get_u32(const ByteVector& bytes, std::size_t offset);
std::int32_t get_i32(const ByteVector& bytes, std::size_t offset);
void put_u16(ByteVector& bytes, std::size_t offset, std::uint16_t value);
void put_u32(ByteVector& bytes, std::size_t offset, std::uint32_t value);

// Header field offsets, as in the published format.
enum Field : std::size_t {
  kBfType = 0,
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

struct BmpSpec {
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
ByteVector make_bmp(const BmpSpec& spec);

// A colour table of that many 4-byte entries, each different.
ByteVector make_palette(int colours);

// Where the rows of a file lie, read from its header.
struct BmpLayout {
  std::int64_t width;
  std::int64_t height;  // always positive
  bool top_down;
  int bit_count;
  std::int64_t off_bits;
  std::int64_t stride;
};

BmpLayout layout_of(const ByteVector& bytes);

// Image row y (0 = top), and pixel x of it as an unsigned number of bit_count bits.
const std::uint8_t* image_row(const ByteVector& bytes, const BmpLayout& layout, std::int64_t y);
std::uint64_t pixel_at(const ByteVector& bytes, const BmpLayout& layout, std::int64_t x,
                       std::int64_t y);

// Array bit `bit` of a row: bit 7 - bit % 8 of byte bit / 8.
bool bit_at(const std::uint8_t* row, std::int64_t bit);
