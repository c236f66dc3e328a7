#include "crop/row_blocks.h"

#include "crop/file_calls.h"

#include <algorithm>
#include <cstring>

namespace {

std::int64_t rows_per_block(std::int64_t stride, std::int64_t rows) {
  return std::clamp<std::int64_t>(kRowBlockBytes / std::max<std::int64_t>(stride, 1), 1,
                                  std::max<std::int64_t>(rows, 1));
}

constexpr std::int64_t kPage = 4096;

}  // namespace

Bytes zeroed_bytes(std::int64_t count) {
  void* bytes = std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, 1);
  if (bytes == nullptr) throw "Not enough memory";
  return Bytes(static_cast<std::uint8_t*>(bytes));
}

void write_exactly(std::FILE* stream, const std::uint8_t* bytes, std::int64_t count) {
  const auto wanted = static_cast<std::size_t>(count);
  if (file_calls.write(stream, bytes, wanted) != wanted) throw "Error writing file";
}

InputBlock make_input_block(std::int64_t stride, std::int64_t rows) {
  const std::int64_t capacity = rows_per_block(stride, rows);
  InputBlock block{zeroed_bytes(capacity * stride + 3), nullptr, stride, capacity};
  block.rows = block.bytes.get() + 1;
  return block;
}

OutputBlock make_output_block(std::int64_t stride, std::int64_t window_rows,
                              const InputBlock& input, std::int64_t input_offset,
                              std::int64_t output_offset) {
  const std::int64_t capacity = rows_per_block(stride, window_rows);
  // A spare page to move the rows within, and the byte after the last row that copy_bits
  // may rewrite with its own value.
  OutputBlock block{zeroed_bytes(capacity * stride + 1 + kPage), nullptr, stride, capacity, 0};
  const auto base = reinterpret_cast<std::uintptr_t>(block.bytes.get());
  const auto copied_from = reinterpret_cast<std::uintptr_t>(input.rows + input_offset);
  const auto shift =
      (copied_from + kPage / 2 - static_cast<std::uintptr_t>(output_offset) - base) % kPage;
  block.rows = block.bytes.get() + shift;
  return block;
}

std::uint8_t* next_row(OutputBlock& block, std::FILE* stream) {
  if (block.held == block.capacity) flush_rows(block, stream);
  return block.rows + block.held++ * block.stride;
}

void write_blank_rows(OutputBlock& block, std::FILE* stream, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    std::memset(next_row(block, stream), 0, static_cast<std::size_t>(block.stride));
  }
}

void flush_rows(OutputBlock& block, std::FILE* stream) {
  const std::int64_t held = block.held;
  block.held = 0;
  write_exactly(stream, block.rows, held * block.stride);
}
