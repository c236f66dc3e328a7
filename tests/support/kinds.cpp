#include "support/kinds.h"

#include <cstdlib>

ByteVector rle_bmp(std::uint32_t compression, std::uint16_t bit_count, std::uint32_t info_size,
                   std::int32_t width, std::int32_t height) {
  RleWriter rle{compression};
  const int rows = std::abs(height);
  for (int row = 0; row < rows; ++row) {
    rle.run(3 + row % 5, 0x20406u * static_cast<std::uint32_t>(row + 1)).absolute({1, 2, 3});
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
  const auto at = static_cast<std::int64_t>(file.size() + gap);
  file.resize(file.size() + gap, 0xEE);
  for (std::uint32_t i = 0; i < profile_size; ++i) file.push_back(static_cast<std::uint8_t>(i * 3));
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
  all.push_back(
      {"short_os2_header", make_bmp({.width = width, .height = height, .info_size = 20})});
  all.push_back({"profile_after_rows", bmp_with_profile_after_rows(width, height, 9, 200)});
  return all;
}
