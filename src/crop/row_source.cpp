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

namespace {

// Gaps between the parts read up to this are read through rather than skipped: a skip and a
// read more cost about what copying this many bytes does. Gaps are read through while they
// come to no more than the parts' own bytes and this allowance, which lets the rows of a narrow
// window be read at once.
constexpr std::int64_t kGapReadThrough = 8 << 10;
constexpr std::int64_t kGapAllowance = 32 << 10;

// Reads the parts of each of the next count rows, as one read where they run into each other.
std::int64_t read_row_parts(RowSource& rows, InputBlock& block, std::int64_t count,
                            std::span<const RowPart> parts) {
  ByteSource& input = *rows.input;
  const std::int64_t stride = rows.stride;
  std::int64_t at = 0;  // the block's byte the input stands at
  RowPart pending{0, 0};
  // Reads the pending span of the block; false when the input ends first, with `complete` the
  // rows before the one it ended in.
  std::int64_t complete = count;
  const auto read_pending = [&] {
    if (pending.end == pending.start) return true;
    skip_unconfirmed(input, pending.start - at);
    const std::int64_t length = pending.end - pending.start;
    const std::int64_t got = read_some(input, block.rows + pending.start, length);
    at = pending.start + got;
    if (got == length) return true;
    complete = at / stride;
    return false;
  };
  for (std::int64_t row = 0; row < count; ++row) {
    for (const RowPart& part : parts) {
      const RowPart next{row * stride + part.start, row * stride + part.end};
      rows.part_bytes += next.end - next.start;
      const std::int64_t gap = next.start - pending.end;
      if (pending.end != pending.start && gap <= kGapReadThrough &&
          rows.gap_bytes + gap <= rows.part_bytes + kGapAllowance) {
        rows.gap_bytes += gap;
        pending.end = next.end;
        continue;
      }
      if (!read_pending()) return complete;
      pending = next;
    }
  }
  if (!read_pending()) return complete;
  // On to the block's end, where the next block, or the skip past the rows, begins; the pass
  // confirms at its end that the input reaches as far as the rows.
  skip_unconfirmed(input, count * stride - at);
  return count;
}

}  // namespace

std::int64_t read_rows(RowSource& rows, InputBlock& block, std::int64_t count,
                       std::span<const RowPart> parts) {
  if (rows.coding != RowCoding::kPlain) return decode_rle_rows(rows.rle, *rows.input, block, count);
  if (!parts.empty()) return read_row_parts(rows, block, count, parts);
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
