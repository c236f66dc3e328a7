// Reading the 54-byte header, refusing what the crop cannot cut, and planning the output.
#include <algorithm>

#include "crop/crop.h"

namespace {

// Little-endian fields of the header and of the extra block.
std::uint16_t read_u16le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::uint32_t read_u32le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

// Two's complement, which C++20 guarantees for the conversion.
std::int32_t read_i32le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::int32_t>(read_u32le(bytes, offset));
}

void write_u16le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void write_u32le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void write_i32le(std::span<std::uint8_t> bytes, std::size_t offset, std::int32_t value) {
  write_u32le(bytes, offset, static_cast<std::uint32_t>(value));
}

constexpr std::uint16_t kBmSignature = 'B' | 'M' << 8;  // the bytes "BM", read little-endian
constexpr std::uint32_t kMinInfoHeaderSize = 40;  // BITMAPINFOHEADER; shorter ones are OS/2 1.x
constexpr std::uint32_t kOs2InfoHeaderSize = 64;  // OS/2 2.x BITMAPINFOHEADER2
constexpr std::int64_t kMaxBitCount = 64;         // the widest pixels BMP defines

// A BITMAPV5HEADER's colour space fields, as offsets into the extra block, which begins after
// the first 40 bytes of the info header.
constexpr std::uint32_t kV5InfoHeaderSize = 124;
constexpr std::size_t kCsTypeAt = 56 - 40;        // bV5CSType
constexpr std::size_t kProfileDataAt = 112 - 40;  // bV5ProfileData, from the info header's start
constexpr std::size_t kProfileSizeAt = 116 - 40;  // bV5ProfileSize
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED': ICC profile data
constexpr std::uint32_t kProfileLinked = 0x4C494E4B;    // 'LINK': a profile's file name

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

struct TrailingProfile {
  std::int64_t gap = 0;   // bytes between the last stored row and the profile
  std::int64_t size = 0;  // 0 when no profile follows the rows
};

// rows_end is the file offset just past the last stored row.
TrailingProfile find_trailing_profile(const BitmapHeader& header,
                                      std::span<const std::uint8_t> extra_block,
                                      std::int64_t rows_end) {
  if (header.biSize < kV5InfoHeaderSize) return {};
  const std::uint32_t cs_type = read_u32le(extra_block, kCsTypeAt);
  const std::int64_t size = read_u32le(extra_block, kProfileSizeAt);
  if ((cs_type != kProfileEmbedded && cs_type != kProfileLinked) || size == 0) return {};
  if (size > kMaxProfileSize) throw "Unsupported BMP header";

  const std::int64_t start =
      kFileHeaderSize + std::int64_t{read_u32le(extra_block, kProfileDataAt)};
  if (start + size <= header.bfOffBits) return {};  // in the extra block, carried with it
  // Cutting the rows would cut the profile, and reading on never goes back for it.
  if (start < rows_end) throw "Unsupported BMP header";
  return {.gap = start - rows_end, .size = size};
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

CropPlan plan_crop(const BitmapHeader& header, std::span<const std::uint8_t> extra_block,
                   const Window& window) {
  // check_header has bounded biBitCount to 1 .. 64 and both row lengths to kMaxRowBits bits,
  // so the strides are at most 2^28 bytes and every value below fits in 64 bits.
  const std::int64_t bit_count = header.biBitCount;
  const bool top_down = header.biHeight < 0;
  const std::int64_t width = header.biWidth;
  const std::int64_t height = top_down ? -std::int64_t{header.biHeight} : header.biHeight;
  const std::int64_t window_width = std::int64_t{window.x2} - window.x1;
  const std::int64_t window_height = std::int64_t{window.y2} - window.y1;

  CropPlan plan{};
  plan.input_stride = row_bytes(static_cast<std::int32_t>(width * bit_count));
  plan.output_stride = row_bytes(static_cast<std::int32_t>(window_width * bit_count));
  plan.stored_rows = static_cast<std::int32_t>(height);
  plan.top_down = top_down;

  // At most 2^32 rows of 2^28 bytes: no overflow.
  const std::int64_t rows_end = header.bfOffBits + height * plan.input_stride;
  const TrailingProfile profile = find_trailing_profile(header, extra_block, rows_end);
  const std::int64_t pixel_bytes = window_height * plan.output_stride;
  const std::int64_t file_size = header.bfOffBits + pixel_bytes + profile.size;
  if (file_size > kMaxFileSize) throw "Window too large";
  plan.profile_gap = profile.gap;
  plan.profile_size = profile.size;
  // Below file_size, so it fits.
  plan.output_profile_data =
      static_cast<std::uint32_t>(header.bfOffBits - kFileHeaderSize + pixel_bytes);
  // An output stride is at least 4 bytes, so from here window_height < 2^30: it fits biHeight.

  const std::int64_t rows_above = std::clamp<std::int64_t>(0 - std::int64_t{window.y1}, 0,
                                                           window_height);  // rows with y < 0
  const std::int64_t rows_below =
      std::clamp<std::int64_t>(window.y2 - std::max<std::int64_t>(window.y1, height), 0,
                               window_height);  // rows with y >= height
  plan.leading_blank_rows = top_down ? rows_above : rows_below;
  plan.trailing_blank_rows = top_down ? rows_below : rows_above;

  const std::int64_t first_column = std::max<std::int64_t>(window.x1, 0);
  const std::int64_t end_column = std::min<std::int64_t>(window.x2, width);
  if (first_column < end_column) {
    plan.copy_dst_bit = static_cast<std::int32_t>((first_column - window.x1) * bit_count);
    plan.copy_src_bit = static_cast<std::int32_t>(first_column * bit_count);
    plan.copy_bit_count = static_cast<std::int32_t>((end_column - first_column) * bit_count);
  }

  plan.whole_rows = window.x1 == 0 && window.x2 == width;

  BitmapHeader& output = plan.output;
  output = header;
  output.bfSize = static_cast<std::uint32_t>(file_size);
  output.biWidth = static_cast<std::int32_t>(window_width);
  output.biHeight = static_cast<std::int32_t>(top_down ? -window_height : window_height);
  // A writer may leave biSizeImage 0 for uncompressed rows; keep that choice.
  output.biSizeImage = header.biSizeImage == 0 ? 0 : static_cast<std::uint32_t>(pixel_bytes);
  return plan;
}

void rewrite_extra_block(const CropPlan& plan, std::span<std::uint8_t> extra_block) {
  if (plan.profile_size > 0) write_u32le(extra_block, kProfileDataAt, plan.output_profile_data);
}
