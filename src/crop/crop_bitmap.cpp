// The crop pipeline: header, extra block, then every stored row once, in file order.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "crop/crop.h"
#include "crop/file_calls.h"
#include "crop/row_blocks.h"

namespace {

// The two streams, owned by one call of crop_bitmap; none until opened, none again once closed.
struct Streams {
  std::FILE* input = nullptr;
  std::FILE* output = nullptr;
  std::FILE* messages = stdout;  // message_stream's choice
};

// Reads past count bytes of the input.
void skip_bytes(std::FILE* input, std::int64_t count) {
  std::array<std::uint8_t, 1 << 16> chunk;
  while (count > 0) {
    const std::int64_t part = std::min<std::int64_t>(count, chunk.size());
    read_exactly(input, chunk.data(), part);
    count -= part;
  }
}

// Moves count bytes from the input to the output as they are.
void copy_bytes(std::FILE* input, std::FILE* output, std::int64_t count) {
  std::array<std::uint8_t, 1 << 16> chunk;
  while (count > 0) {
    const std::int64_t part = std::min<std::int64_t>(count, chunk.size());
    read_exactly(input, chunk.data(), part);
    write_exactly(output, chunk.data(), part);
    count -= part;
  }
}

// Zeroes the bits of a stored row after its first row_bits, up to the end of its stride.
void clear_pad_bits(std::uint8_t* row, std::int32_t row_bits, std::int32_t stride) {
  std::int32_t byte = row_bits / 8;
  if (row_bits % 8 != 0) row[byte++] &= static_cast<std::uint8_t>(0xFF << (8 - row_bits % 8));
  std::memset(row + byte, 0, static_cast<std::size_t>(stride - byte));
}

void run_crop(Streams& streams, const char* input_path, const char* output_path,
              const Window& window) {
  streams.input = file_calls.open(input_path, "rb");
  if (streams.input == nullptr) throw "Error opening file";
  std::fprintf(streams.messages, "Reading %s ...\n", input_path);

  HeaderBytes header_bytes;
  read_exactly(streams.input, header_bytes.data(), kBitmapHeaderSize);
  const BitmapHeader header = decode_header(header_bytes);
  check_header(header, window);

  const std::int64_t extra_length = extra_block_length(header);
  const Bytes extra = zeroed_bytes(extra_length);
  read_exactly(streams.input, extra.get(), extra_length);
  const std::span<std::uint8_t> extra_block(extra.get(), static_cast<std::size_t>(extra_length));
  const CropPlan plan = plan_crop(header, extra_block, window);
  if (same_file(input_path, output_path)) throw "Input and output are the same file";

  InputBlock input = make_input_block(plan.input_stride, plan.stored_rows);
  OutputBlock output = make_output_block(plan.output_stride, std::int64_t{window.y2} - window.y1,
                                         input, plan.copy_src_bit / 8, plan.copy_dst_bit / 8);

  streams.output = file_calls.open(output_path, "wb");
  std::fprintf(streams.messages, "Writing %s ...\n", output_path);
  if (streams.output == nullptr) throw "Error opening file";

  const HeaderBytes output_header = encode_header(plan.output);
  write_exactly(streams.output, output_header.data(), kBitmapHeaderSize);
  rewrite_extra_block(plan, extra_block);
  write_exactly(streams.output, extra.get(), extra_length);

  write_blank_rows(output, streams.output, plan.leading_blank_rows);
  for (std::int64_t first = 0; first < plan.stored_rows; first += input.capacity) {
    // Whatever is gathered goes out before the next read, which may be the one that fails.
    flush_rows(output, streams.output);
    const std::int64_t wanted = std::min<std::int64_t>(input.capacity, plan.stored_rows - first);
    const std::int64_t arrived = read_rows(streams.input, input, wanted);
    // Whole rows of the block that lie in the window are consecutive: from .. to - 1.
    std::int64_t from = arrived, to = arrived;
    for (std::int64_t k = 0; k < arrived; ++k) {
      const std::int64_t i = first + k;
      const std::int64_t y = plan.top_down ? i : plan.stored_rows - 1 - i;
      if (y < window.y1 || y >= window.y2) continue;
      std::uint8_t* const row = input.rows + k * input.stride;
      if (plan.whole_rows) {
        clear_pad_bits(row, plan.copy_bit_count, plan.input_stride);
        if (from == arrived) from = k;
        to = k + 1;
      } else {
        copy_bits(next_row(output, streams.output), row, plan.copy_dst_bit, plan.copy_src_bit,
                  plan.copy_bit_count);
      }
    }
    if (plan.whole_rows) {
      write_exactly(streams.output, input.rows + from * input.stride, (to - from) * input.stride);
    }
    if (arrived < wanted) {
      flush_rows(output, streams.output);
      throw "Error reading file";
    }
  }
  write_blank_rows(output, streams.output, plan.trailing_blank_rows);
  flush_rows(output, streams.output);
  if (plan.profile_size > 0) {
    skip_bytes(streams.input, plan.profile_gap);
    copy_bytes(streams.input, streams.output, plan.profile_size);
  }

  file_calls.close(streams.input);
  streams.input = nullptr;
  // Some file systems (NFS among them) report a failed write only when the file is closed.
  const int closed = file_calls.close(streams.output);
  streams.output = nullptr;
  if (closed != 0) throw "Error writing file";
}

bool fail(Streams& streams, const char* message) {
  std::fprintf(streams.messages, "%s\n", message);
  if (streams.input != nullptr) file_calls.close(streams.input);
  if (streams.output != nullptr) file_calls.close(streams.output);
  return false;
}

}  // namespace

std::FILE* message_stream(const char* output_path) {
  return names_standard_output(output_path) ? stderr : stdout;
}

bool crop_bitmap(const char* input_path, const char* output_path, std::int32_t x1, std::int32_t y1,
                 std::int32_t x2, std::int32_t y2) {
  Streams streams;
  streams.messages = message_stream(output_path);
  try {
    run_crop(streams, input_path, output_path, Window{x1, y1, x2, y2});
    return true;
  } catch (const char* message) {
    return fail(streams, message);
  } catch (const std::bad_alloc&) {  // from the paths that same_file builds
    return fail(streams, "Not enough memory");
  }
}
