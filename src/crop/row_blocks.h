// Rows move between the files in blocks: one read for many stored rows and one write for many
// output rows, because each call into the system costs about as much as copying tens of KiB.
// The streams are unbuffered, so rows go straight between a file and a block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// Rows per block are chosen to fill about this many bytes, or one row when a row is longer.
// Fuzz builds make it small, so that small inputs cross block boundaries.
#ifdef TOLVANE_ROW_BLOCK_BYTES
inline constexpr std::int64_t kRowBlockBytes = TOLVANE_ROW_BLOCK_BYTES;
#else
inline constexpr std::int64_t kRowBlockBytes = 1 << 20;
#endif

struct FreeBytes {
  void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};
using Bytes = std::unique_ptr<std::uint8_t[], FreeBytes>;

// count zero bytes, at least one; raises "Not enough memory". calloc rather than a vector: a
// large zeroed block comes untouched from the system, so a header that claims more than the
// file holds costs memory only as its bytes arrive.
Bytes zeroed_bytes(std::int64_t count);

// Raises "Error writing file" unless all count bytes are written.
void write_exactly(std::FILE* stream, const std::uint8_t* bytes, std::int64_t count);

// Stored rows, read a block at a time. Row k of the block is at rows + k * stride, with a
// guard byte before the first row and two after the last, which copy_bits may read.
struct InputBlock {
  Bytes bytes;
  std::uint8_t* rows;
  std::int64_t stride;
  std::int64_t capacity;  // rows per block
};

InputBlock make_input_block(std::int64_t stride, std::int64_t rows);

// Output rows, gathered a block at a time. The bits of a row that copy_bits never writes stay
// zero for good: the pixels beyond the image's left and right edges, and the pad bits.
struct OutputBlock {
  Bytes bytes;
  std::uint8_t* rows;
  std::int64_t stride;
  std::int64_t capacity;
  std::int64_t held;  // rows gathered and not yet written
};

// The output rows begin half a page away, modulo 4096, from the input rows' first copied
// byte: when a store lands just ahead of a load modulo 4096, the processor takes them for an
// overlap, and copying with the rows placed that way runs at a tenth of its speed.
// input_offset and output_offset are the bytes of a row that the copies begin at.
OutputBlock make_output_block(std::int64_t stride, std::int64_t window_rows,
                              const InputBlock& input, std::int64_t input_offset,
                              std::int64_t output_offset);

// The next row to fill, writing out the block first when it is full.
std::uint8_t* next_row(OutputBlock& block, std::FILE* stream);
void write_blank_rows(OutputBlock& block, std::FILE* stream, std::int64_t count);
void flush_rows(OutputBlock& block, std::FILE* stream);
