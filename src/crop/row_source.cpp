// Stored rows from plain pixels or from a stream, behind one pair of calls.
#include "crop/row_source.h"

namespace tolvane {

RowSource make_row_source(ByteSource& input, RowCoding coding, std::int64_t width,
                          std::int64_t stride, std::int64_t stored_rows, std::int64_t first_column,
                          std::int64_t end_column) {
  return RowSource{.input = &input,
                   .coding = coding,
                   .stride = stride,
                   .rle = make_rle_decoder(coding, width, stored_rows, first_column, end_column)};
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

}  // namespace tolvane
