/*
 * Builds sample BMP files in memory, each from a make_bmp call that describes its header, table
 * and pixel data. RLE files first collect their codes in a writer, while the profile and V5 mask
 * files are patched after make_bmp returns. The longer list starts from the shorter one, so a kind
 * added there reaches the users of both.
 */
#include "support/kinds.h"

#include <cstdlib>

ByteVector rle_bmp(std::uint32_t compression, std::uint16_t bit_count, std::uint32_t info_size,
                   std::int32_t width, std::int32_t height) {
  RleWriter rle{compression};
  const int rows = std::abs(height);
  for (int row = 0; row < rows; ++row) {
    rle.run(3 + row % 5, 0x20406u * static_cast<std::uint32_t>(row + 1)).absolute({1, 2, 3});
    // The delta goes 4 right and 1 down, and the end of line then moves on again, so the stored
    // row after the middle one gets no pixels from the stream. With 7 rows that is row 4, counting
    // from 0.
    if (row == rows / 2) rle.delta(4, 1);
    rle.end_of_line();
  }
  return make_bmp({.width = width,
                   .height = height,
                   .bit_count = bit_count,
                   .compression = compression,
                   .info_size = info_size,
                   .table = make_palette(bit_count <= 8 ? 1 << bit_count : 0),
                   .stream = rle.end_of_bitmap().bytes});
}

ByteVector bmp_with_profile_after_rows(std::int32_t width, std::int32_t height, std::size_t gap,
                                       std::uint32_t profile_size) {
  ByteVector file = make_bmp({.width = width, .height = height, .bit_count = 24, .info_size = 124});
  // Taken before the resize, after which size() already includes the gap. A 13 x 7 file ends at
  // 138 + 7 * 40 = 418, so a gap of 9 puts the profile at 427.
  const auto at = static_cast<std::int64_t>(file.size() + gap);
  file.resize(file.size() + gap, 0xEE);
  for (std::uint32_t i = 0; i < profile_size; ++i) file.push_back(static_cast<std::uint8_t>(i * 3));
  // Has to follow the last byte added, since it also sets bfSize.
  point_to_profile(file, kCsEmbedded, at, profile_size);
  return file;
}

std::vector<NamedFile> files_of_every_kind(std::int32_t width, std::int32_t height) {
  std::vector<NamedFile> all;
  for (const std::uint16_t bits : {1, 4, 8, 24, 32, 64}) {
    for (const bool top_down : {false, true}) {
      all.push_back({std::to_string(bits) + "_bit" + (top_down ? "_top_down" : ""),
                     make_bmp({.width = width,
                               .height = top_down ? -height : height,
                               .bit_count = bits,
                               .table = make_palette(bits <= 8 ? 1 << bits : 0),
                               .seed = bits})});
    }
  }
  all.push_back({"rle8", rle_bmp(kBiRle8, 8, 40, width, height)});
  all.push_back({"rle4_top_down", rle_bmp(kBiRle4, 4, 40, width, -height)});
  all.push_back({"rle24", rle_bmp(kBiRle24, 24, 64, width, height)});
  all.push_back({"os2_core_header", make_bmp({.width = width,
                                              .height = height,
                                              .bit_count = 4,
                                              .info_size = 12,
                                              .table = make_palette(16, 3)})});
  // An info header of 20 bytes ends at file offset 34, just after biCompression and before
  // biSizeImage.
  all.push_back(
      {"short_os2_header", make_bmp({.width = width, .height = height, .info_size = 20})});
  all.push_back({"profile_after_rows", bmp_with_profile_after_rows(width, height, 9, 200)});
  return all;
}

ByteVector bit_masks(std::initializer_list<std::uint32_t> masks) {
  ByteVector bytes(4 * masks.size());
  std::size_t at = 0;
  for (const std::uint32_t mask : masks) put_u32(bytes, 4 * at++, mask);
  return bytes;
}

std::vector<NamedFile> files_of_every_pixel_kind(std::int32_t width, std::int32_t height) {
  std::vector<NamedFile> all = files_of_every_kind(width, height);
  const auto with = [&](const char* name, BmpShape shape) {
    shape.width = width;
    shape.height = height;
    all.push_back({name, make_bmp(shape)});
  };
  with("2_bit", {.bit_count = 2, .table = make_palette(4), .seed = 5});
  // Pixel values 40 to 255 have no entry in this table.
  with("8_bit_short_table", {.bit_count = 8, .table = make_palette(40), .seed = 6});
  with("16_bit", {.bit_count = 16, .seed = 7});
  with(
      "16_bit_565",
      {.bit_count = 16, .compression = 3, .table = bit_masks({0xF800, 0x07E0, 0x001F}), .seed = 8});
  with("32_bit_10_bit_channels",
       {.bit_count = 32,
        .compression = 6,
        .table = bit_masks({0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}),
        .seed = 9});
  // The first two masks are each two separate groups of 4 bits: 0xF00F is bits 0 to 3 and 12 to
  // 15.
  with("32_bit_masks_in_pieces", {.bit_count = 32,
                                  .compression = 3,
                                  .table = bit_masks({0x0000F00F, 0x00F00F00, 0x0F000000}),
                                  .seed = 10});
  with("48_bit", {.bit_count = 48, .seed = 11});
  with("cmyk", {.bit_count = 32, .compression = 11, .seed = 12});
  // At 12 bits every second pixel of a row starts in the middle of a byte.
  with("12_bit", {.bit_count = 12, .seed = 13});
  // A BITMAPV5HEADER's masks are its own fields, from the info header's 41st byte on.
  ByteVector v5 = make_bmp({.width = width,
                            .height = -height,
                            .bit_count = 32,
                            .compression = 3,
                            .info_size = 124,
                            .seed = 14});
  const ByteVector masks = bit_masks({0xFF0000, 0xFF00, 0xFF, 0xFF000000});
  // Offset 54 is the 14-byte file header plus 40. The four masks fill bytes 54 to 69, ending just
  // before bV5CSType at 70, and overwrite zeros in place, so the file's length does not change.
  std::copy(masks.begin(), masks.end(), v5.begin() + 54);
  all.push_back({"32_bit_v5_alpha_top_down", v5});
  return all;
}
