// Reading the 54-byte header and refusing what the crop cannot cut.
#include "crop/crop.h"
#include "crop/little_endian.h"

namespace {

constexpr std::uint16_t kBmSignature = 'B' | 'M' << 8;  // the bytes "BM", read little-endian
constexpr std::uint32_t kMinInfoHeaderSize = 40;  // BITMAPINFOHEADER; shorter ones are OS/2 1.x
constexpr std::uint32_t kOs2InfoHeaderSize = 64;  // OS/2 2.x BITMAPINFOHEADER2
constexpr std::int64_t kMaxBitCount = 64;         // the widest pixels BMP defines

// biCompression values whose rows are plain packed pixels, which a crop can cut.
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;
constexpr std::uint32_t kBiCmyk = 11;

bool rows_are_plain(const BitmapHeader& header) {
  // OS/2 2.x gives 3 and 4 other meanings (Huffman 1D and RLE24).
  if (header.biSize == kOs2InfoHeaderSize) return header.biCompression == kBiRgb;
  switch (header.biCompression) {
    case kBiRgb:
    case kBiBitfields:
    case kBiAlphaBitfields:
    case kBiCmyk:
      return true;
    default:
      return false;  // RLE, JPEG, PNG and the like
  }
}

}  // namespace

BitmapHeader decode_header(const HeaderBytes& bytes) {
  return BitmapHeader{
      .bfType = read_u16le(bytes, 0),
      .bfSize = read_u32le(bytes, 2),
      .bfReserved1 = read_u16le(bytes, 6),
      .bfReserved2 = read_u16le(bytes, 8),
      .bfOffBits = read_u32le(bytes, 10),
      .biSize = read_u32le(bytes, 14),
      .biWidth = read_i32le(bytes, 18),
      .biHeight = read_i32le(bytes, 22),
      .biPlanes = read_u16le(bytes, 26),
      .biBitCount = read_u16le(bytes, 28),
      .biCompression = read_u32le(bytes, 30),
      .biSizeImage = read_u32le(bytes, 34),
      .biXPelsPerMeter = read_i32le(bytes, 38),
      .biYPelsPerMeter = read_i32le(bytes, 42),
      .biClrUsed = read_u32le(bytes, 46),
      .biClrImportant = read_u32le(bytes, 50),
  };
}

HeaderBytes encode_header(const BitmapHeader& header) {
  HeaderBytes bytes{};
  write_u16le(bytes, 0, header.bfType);
  write_u32le(bytes, 2, header.bfSize);
  write_u16le(bytes, 6, header.bfReserved1);
  write_u16le(bytes, 8, header.bfReserved2);
  write_u32le(bytes, 10, header.bfOffBits);
  write_u32le(bytes, 14, header.biSize);
  write_i32le(bytes, 18, header.biWidth);
  write_i32le(bytes, 22, header.biHeight);
  write_u16le(bytes, 26, header.biPlanes);
  write_u16le(bytes, 28, header.biBitCount);
  write_u32le(bytes, 30, header.biCompression);
  write_u32le(bytes, 34, header.biSizeImage);
  write_i32le(bytes, 38, header.biXPelsPerMeter);
  write_i32le(bytes, 42, header.biYPelsPerMeter);
  write_u32le(bytes, 46, header.biClrUsed);
  write_u32le(bytes, 50, header.biClrImportant);
  return bytes;
}

std::int32_t row_bytes(std::int32_t bit_count) {
  // In 64 bits: bit_count + 31 can pass INT32_MAX, the stride itself never does.
  return static_cast<std::int32_t>((std::int64_t{bit_count} + 31) / 32 * 4);
}

void check_header(const BitmapHeader& header, const Window& window) {
  // Every product below is of 32-bit values in 64 bits, so none can overflow.
  const std::int64_t bit_count = header.biBitCount;
  if (header.bfType != kBmSignature) throw "Not a BMP file";
  if (header.biSize < kMinInfoHeaderSize ||
      header.bfOffBits < std::int64_t{kFileHeaderSize} + header.biSize ||
      extra_block_length(header) > kMaxExtraBlock) {
    throw "Unsupported BMP header";
  }
  if (!rows_are_plain(header)) throw "Unsupported BMP compression";
  if (bit_count < 1 || bit_count > kMaxBitCount) throw "Unsupported BMP bit depth";
  // -2^31 has no positive counterpart to count top-down rows with.
  if (header.biWidth < 1 || header.biHeight == INT32_MIN ||
      header.biWidth * bit_count > kMaxRowBits) {
    throw "Invalid BMP dimensions";
  }
  if ((std::int64_t{window.x2} - window.x1) * bit_count > kMaxRowBits) throw "Window too large";
}

std::int64_t extra_block_length(const BitmapHeader& header) {
  return std::int64_t{header.bfOffBits} - kBitmapHeaderSize;
}
