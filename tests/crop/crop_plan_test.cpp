// The plan worked out from a checked header and a window.
#include <gtest/gtest.h>

#include "crop/crop.h"

using namespace tolvane;

namespace {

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
  const CropPlan plan = plan_crop(header_24_bit(5, 4), RowCoding::kPlain, {}, Window{1, 0, 4, 2});
  EXPECT_EQ(plan.input_stride, 16);
  EXPECT_EQ(plan.output_stride, 12);
  EXPECT_EQ(plan.output.bfSize, 54u + 24u);
  EXPECT_EQ(plan.output.biSizeImage, 24u);
  EXPECT_EQ(plan.output.biWidth, 3);
  EXPECT_EQ(plan.output.biHeight, 2);
}

TEST(PlanCrop, SplitsTheStoredRowsAroundTheWindowInFileOrder) {
  // Image rows 1 .. 3 of 6: bottom-up, the two rows below them come first.
  const CropPlan bottom_up = plan_crop(header_24_bit(1, 6), RowCoding::kPlain, {}, {0, 1, 1, 4});
  EXPECT_EQ(bottom_up.rows_before_window, 2);
  EXPECT_EQ(bottom_up.window_rows, 3);
  EXPECT_EQ(bottom_up.rows_after_window, 1);
  const CropPlan top_down = plan_crop(header_24_bit(1, -6), RowCoding::kPlain, {}, {0, 1, 1, 4});
  EXPECT_EQ(top_down.rows_before_window, 1);
  EXPECT_EQ(top_down.rows_after_window, 2);
  // A window wholly outside the rows holds none of them, and all are passed over.
  const CropPlan above = plan_crop(header_24_bit(1, 6), RowCoding::kPlain, {}, {0, -5, 1, -1});
  EXPECT_EQ(above.rows_before_window + above.rows_after_window, 6);
  EXPECT_EQ(above.window_rows, 0);
}

TEST(PlanCrop, ReadsPlainRowsToTheirEndAndAStreamToTheEndItsHeaderStates) {
  const BitmapHeader header = header_24_bit(5, 4);
  EXPECT_EQ(plan_crop(header, RowCoding::kPlain, {}, {0, 0, 1, 1}).input_end, 54 + 4 * 16);
  BitmapHeader rle = header;
  rle.biBitCount = 8;
  rle.biCompression = 1;
  rle.biSizeImage = 100;
  const CropPlan plan = plan_crop(rle, RowCoding::kRle8, {}, {0, 0, 1, 1});
  EXPECT_EQ(plan.input_end, 54 + 100);
  EXPECT_EQ(plan.output.biCompression, 0u);  // the output's rows are plain
  // Without a biSizeImage, only the stream's codes tell where it ends.
  rle.biSizeImage = 0;
  EXPECT_EQ(plan_crop(rle, RowCoding::kRle8, {}, {0, 0, 1, 1}).input_end, -1);
}

TEST(PlanCrop, CountsWindowRowsOutsideTheImageInFileOrder) {
  // Rows y = -2, -1 lie above a 4-row image and y = 4, 5, 6 below it.
  const Window window{0, -2, 1, 7};
  const CropPlan bottom_up = plan_crop(header_24_bit(1, 4), RowCoding::kPlain, {}, window);
  EXPECT_EQ(bottom_up.leading_blank_rows, 3);  // stored first: the rows below
  EXPECT_EQ(bottom_up.trailing_blank_rows, 2);
  const CropPlan top_down = plan_crop(header_24_bit(1, -4), RowCoding::kPlain, {}, window);
  EXPECT_EQ(top_down.leading_blank_rows, 2);
  EXPECT_EQ(top_down.trailing_blank_rows, 3);
  EXPECT_EQ(top_down.output.biHeight, -9);
}

TEST(PlanCrop, CopiesOnlyTheColumnsInsideTheImage) {
  const CropPlan plan =
      plan_crop(header_24_bit(10, 1), RowCoding::kPlain, {}, Window{-2, 0, 13, 1});
  EXPECT_EQ(plan.copy_dst_bit, 2 * 24);
  EXPECT_EQ(plan.copy_src_bit, 0);
  EXPECT_EQ(plan.copy_bit_count, 10 * 24);
  const CropPlan outside =
      plan_crop(header_24_bit(10, 1), RowCoding::kPlain, {}, Window{10, 0, 12, 1});
  EXPECT_EQ(outside.copy_bit_count, 0);
}

}  // namespace
