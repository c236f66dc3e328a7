// The stride rule, the header record, and the plan worked out from a header.
#include <gtest/gtest.h>

#include <random>

#include "crop/crop.h"

namespace {

TEST(RowBytes, RoundsBitsUpToWholeWords) {
  const struct {
    std::int32_t bits, bytes;
  } cases[] = {{0, 0},
               {1, 4},
               {31, 4},
               {32, 4},
               {33, 8},
               {120, 16},
               {72, 12},
               {64, 8},
               {INT32_MAX, 1 << 28},
               {INT32_MAX - 31, (1 << 28) - 4}};
  for (const auto& c : cases) EXPECT_EQ(row_bytes(c.bits), c.bytes) << c.bits << " bits";
}

TEST(BitmapHeader, EncodesEveryByteItDecodes) {
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    HeaderBytes bytes;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    EXPECT_EQ(encode_header(decode_header(bytes)), bytes);
  }
}

TEST(BitmapHeader, DecodesFieldsLittleEndianAtTheirOffsets) {
  HeaderBytes bytes{};
  bytes[0] = 'B';
  bytes[1] = 'M';
  bytes[10] = 0x36;  // bfOffBits 54
  bytes[18] = 0xFB;  // biWidth -5, two's complement
  bytes[19] = bytes[20] = bytes[21] = 0xFF;
  bytes[28] = 24;    // biBitCount
  bytes[34] = 0x01;  // biSizeImage 0x04030201
  bytes[35] = 0x02;
  bytes[36] = 0x03;
  bytes[37] = 0x04;
  const BitmapHeader header = decode_header(bytes);
  EXPECT_EQ(header.bfType, 0x4D42);
  EXPECT_EQ(header.bfOffBits, 54u);
  EXPECT_EQ(header.biWidth, -5);
  EXPECT_EQ(header.biBitCount, 24);
  EXPECT_EQ(header.biSizeImage, 0x04030201u);
}

BitmapHeader header_24_bit(std::int32_t width, std::int32_t height) {
  BitmapHeader header{};
  header.bfType = 0x4D42;
  header.bfOffBits = 54;
  header.biSize = 40;
  header.biWidth = width;
  header.biHeight = height;
  header.biBitCount = 24;
  header.biSizeImage = 1;
  return header;
}

TEST(PlanCrop, WorksOutStridesAndFileSize) {
  // 5 pixels of 24 bits: 120 bits, 16 bytes; 3 pixels: 72 bits, 12 bytes.
  const CropPlan plan = plan_crop(header_24_bit(5, 4), {}, Window{1, 0, 4, 2});
  EXPECT_EQ(plan.input_stride, 16);
  EXPECT_EQ(plan.output_stride, 12);
  EXPECT_EQ(plan.output.bfSize, 54u + 24u);
  EXPECT_EQ(plan.output.biSizeImage, 24u);
  EXPECT_EQ(plan.output.biWidth, 3);
  EXPECT_EQ(plan.output.biHeight, 2);
}

TEST(PlanCrop, CountsWindowRowsOutsideTheImageInFileOrder) {
  // Rows y = -2, -1 lie above a 4-row image and y = 4, 5, 6 below it.
  const Window window{0, -2, 1, 7};
  const CropPlan bottom_up = plan_crop(header_24_bit(1, 4), {}, window);
  EXPECT_EQ(bottom_up.leading_blank_rows, 3);  // stored first: the rows below
  EXPECT_EQ(bottom_up.trailing_blank_rows, 2);
  const CropPlan top_down = plan_crop(header_24_bit(1, -4), {}, window);
  EXPECT_EQ(top_down.leading_blank_rows, 2);
  EXPECT_EQ(top_down.trailing_blank_rows, 3);
  EXPECT_EQ(top_down.output.biHeight, -9);
}

TEST(PlanCrop, CopiesOnlyTheColumnsInsideTheImage) {
  const CropPlan plan = plan_crop(header_24_bit(10, 1), {}, Window{-2, 0, 13, 1});
  EXPECT_EQ(plan.copy_dst_bit, 2 * 24);
  EXPECT_EQ(plan.copy_src_bit, 0);
  EXPECT_EQ(plan.copy_bit_count, 10 * 24);
  const CropPlan outside = plan_crop(header_24_bit(10, 1), {}, Window{10, 0, 12, 1});
  EXPECT_EQ(outside.copy_bit_count, 0);
}

}  // namespace
