// Stored rows from plain pixels or from a stream, behind one pair of calls.
#include "crop/row_source.h"

RowSource make_row_source(ByteSource& input, const BitmapHeader& header, const CropPlan& plan) {
  const std::int64_t stored_rows =
      plan.rows_before_window + plan.window_rows + plan.rows_after_window;
  // The columns that the crop copies: all that a stream needs to keep.
  const std::int64_t first_column = plan.copy_src_bit / header.biBitCount;
  const std::int64_t end_column = first_column + plan.copy_bit_count / header.biBitCount;
  return RowSource{
      .input = &input,
      .coding = plan.coding,
      .stride = plan.input_stride,
      .rle = make_rle_decoder(plan.coding, header.biWidth, stored_rows, first_column, end_column)};
}

std::int64_t read_rows(RowSource& rows, InputBlock& block, std::int64_t count) {
  if (rows.coding != RowCoding::kPlain) return decode_rle_rows(rows.rle, *rows.input, block, count);
  return read_some(*rows.input, block.rows, count * rows.stride) / rows.stride;
}

void skip_rows(RowSource& rows, std::int64_t count) {
  if (rows.coding == RowCoding::kPlain) {
    skip_bytes(*rows.input, count * rows.stride);
    return;
  }
  if (skip_rle_rows(rows.rle, *rows.input, count) != count) throw "Error reading file";
}
