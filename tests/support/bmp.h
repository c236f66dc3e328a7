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

// Header field offsets, as in the published format. A BITMAPCOREHEADER (biSize 12) has its
// own: 16-bit bcWidth at 18, bcHeight at 20, bcPlanes at 22 and bcBitCount at 24.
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
constexpr std::size_t kBcWidth = 18;
constexpr std::size_t kBcHeight = 20;
constexpr std::size_t kBcBitCount = 24;

// biCompression values of the run-length streams; RLE24 only in OS/2 2.x headers.
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiRle24 = 4;

// bV5CSType values that place a colour profile: its ICC data, or a linked profile's file name.
constexpr std::uint32_t kCsEmbedded = 0x4D424544;  // 'MBED'
constexpr std::uint32_t kCsLinked = 0x4C494E4B;    // 'LINK'
constexpr std::uint32_t kCsSrgb = 0x73524742;      // 'sRGB': no profile at all

// Points a BITMAPV5HEADER file's colour space fields at a profile of `size` bytes from file
// offset `at`, and makes bfSize the file's length.
void point_to_profile(ByteVector& file, std::uint32_t cs_type, std::int64_t at, std::uint32_t size);

// What make_bmp writes.
struct BmpShape {
  std::int32_t width = 13;
  std::int32_t height = 7;  // negative for a top-down file
  std::uint16_t bit_count = 24;
  std::uint32_t compression = 0;
  // biSize: 12 for a core header, 16 to 39 for a short OS/2 2.x header that holds only the
  // fields that fit, 40 and more for the rest, whose bytes past 40 are zero.
  std::uint32_t info_size = 40;
  ByteVector table = {};         // what follows the info header: bit masks, colour table
  bool size_image_zero = false;  // biSizeImage 0, as writers may leave it, else the true size
  std::uint32_t seed = 1;        // plain rows, pad bits included, are pseudo-random bytes
  ByteVector stream = {};        // the pixel data of an RLE file, in place of plain rows
};

// A whole file: header, the rest of the info header, the table, then the rows or stream.
ByteVector make_bmp(const BmpShape& shape);

// A colour table of that many entries of entry_size bytes (4, or 3 in a core file), each
// different.
ByteVector make_palette(int colours, int entry_size = 4);

// Codes of an RLE stream, as RLE8, RLE4 and RLE24 write them.
struct RleWriter {
  std::uint32_t compression;  // kBiRle8, kBiRle4 or kBiRle24
  ByteVector bytes = {};

  // n pixels of one value: an index, two nibbles taken in turn (high first), or a 24-bit
  // colour 0xRRGGBB.
  RleWriter& run(int n, std::uint32_t value);
  // Pixels as they are (indices, nibbles or 0xRRGGBB colours), 3 to 255 of them, padded.
  RleWriter& absolute(const std::vector<std::uint32_t>& pixels);
  RleWriter& end_of_line();
  RleWriter& end_of_bitmap();
  RleWriter& delta(int dx, int dy);
};

// The tests' reading of a file's image.
struct BmpImage {
  std::int64_t width;
  std::int64_t height;  // always positive
  bool top_down;
  int bit_count;
  std::uint32_t info_size;
  bool run_length;        // the pixel data is an RLE stream
  std::int64_t off_bits;  // where the header and the bytes up to the pixel data end
  std::int64_t stride;
  // The part of the image read: image rows first_row .. first_row + row_count - 1 (0 = top),
  // and of each, pixels first_column .. end_column - 1. Image row y is row_of(image, y), plain,
  // with pixel first_column at its first bit. Plain rows are read whole, one stride long with
  // their pad bits; a stream's rows hold the region's columns alone.
  std::int64_t first_row;
  std::int64_t row_count;
  std::int64_t first_column;
  std::int64_t end_column;
  std::int64_t row_bytes;  // bytes kept of each row
  ByteVector pixels;       // the rows kept, one after another
  std::int64_t data_end;   // where the plain rows or the stream's last code end
};

// The kept bytes of image row y, one of those read.
inline std::uint8_t* row_of(BmpImage& image, std::int64_t y) {
  return image.pixels.data() + (y - image.first_row) * image.row_bytes;
}
inline const std::uint8_t* row_of(const BmpImage& image, std::int64_t y) {
  return image.pixels.data() + (y - image.first_row) * image.row_bytes;
}

// Which pixels of an image to keep: x1 <= x < x2, y1 <= y < y2, clamped to the image; of plain
// rows, every column is kept.
struct BmpRegion {
  std::int64_t x1 = 0, y1 = 0, x2 = INT64_MAX, y2 = INT64_MAX;
};

// Reads a file whose rows are all there, decoding a stream, and keeps the pixels of the
// region; throws std::runtime_error for anything else, among it a stream that ends before end
// of bitmap or its last row.
BmpImage read_bmp(const ByteVector& bytes, const BmpRegion& region = {});

// For a stream cut short: how many stored rows it completes before its bytes run out, or -1
// when it is whole.
std::int64_t rle_rows_completed(const ByteVector& bytes);

// The colour profile that a BITMAPV5HEADER places after the rows, or nothing.
ByteVector trailing_profile_of(const ByteVector& bytes);

// Pixel x of image row y (one of those read) as an unsigned number of bit_count bits.
std::uint64_t pixel_at(const BmpImage& image, std::int64_t x, std::int64_t y);
