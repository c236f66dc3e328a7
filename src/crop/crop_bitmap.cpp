// The crop pipeline: the header, the extra block, the window's rows, and a colour profile
// that follows them; in file order, never going back, and passing over the rest.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "crop/byte_source.h"
#include "crop/crop.h"
#include "crop/file_calls.h"
#include "crop/row_blocks.h"
#include "crop/row_source.h"

namespace {

// The two streams, owned by one call of crop_bitmap; none until opened, none again once closed.
struct Streams {
  std::FILE* input = nullptr;
  std::FILE* output = nullptr;
  std::FILE* messages = stdout;  // message_stream's choice
};

// Moves count bytes from the input to the output as they are.
void copy_bytes(ByteSource& input, std::FILE* output, std::int64_t count) {
  std::array<std::uint8_t, 1 << 16> chunk;
  while (count > 0) {
    const std::int64_t part = std::min<std::int64_t>(count, chunk.size());
    read_bytes(input, chunk.data(), part);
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

// The window's stored rows, cut and written, then the blank rows that stand for window rows
// outside the image. What is gathered goes out before every read, which may be the one that
// fails, so that a failure leaves exactly the rows that arrived whole.
void crop_rows(const CropPlan& plan, RowSource& rows, InputBlock& input, OutputBlock& output,
               std::FILE* out) {
  write_blank_rows(output, out, plan.leading_blank_rows);
  flush_rows(output, out);
  skip_rows(rows, plan.rows_before_window);
  for (std::int64_t done = 0; done < plan.window_rows; done += input.capacity) {
    flush_rows(output, out);
    const std::int64_t wanted = std::min(input.capacity, plan.window_rows - done);
    const std::int64_t arrived = read_rows(rows, input, wanted);
    for (std::int64_t k = 0; k < arrived; ++k) {
      std::uint8_t* const row = input.rows + k * input.stride;
      if (plan.whole_rows) {
        clear_pad_bits(row, plan.copy_bit_count, plan.input_stride);
      } else {
        copy_bits(next_row(output, out), row, plan.copy_dst_bit, plan.copy_src_bit,
                  plan.copy_bit_count);
      }
    }
    // Whole rows go out from where they were read.
    if (plan.whole_rows) write_exactly(out, input.rows, arrived * input.stride);
    if (arrived < wanted) {
      flush_rows(output, out);
      throw "Error reading file";
    }
  }
  flush_rows(output, out);
  // Read on to the end of the rows (or seek there), so that a file cut short fails as it
  // would if every row were read.
  skip_rows(rows, plan.rows_after_window);
  write_blank_rows(output, out, plan.trailing_blank_rows);
  flush_rows(output, out);
}

void run_crop(Streams& streams, const char* input_path, const char* output_path,
              const Window& window) {
  streams.input = file_calls.open(input_path, "rb");
  if (streams.input == nullptr) throw "Error opening file";
  std::fprintf(streams.messages, "Reading %s ...\n", input_path);
  ByteSource source = make_byte_source(streams.input);

  HeaderBytes header_bytes;
  const BitmapHeader header = read_header(source, header_bytes);
  const RowCoding coding = check_header(header, window);

  const std::int64_t extra_length = extra_block_length(header);
  const Bytes extra = zeroed_bytes(extra_length);
  read_bytes(source, extra.get(), extra_length);
  const std::span<std::uint8_t> extra_block(extra.get(), static_cast<std::size_t>(extra_length));
  const CropPlan plan = plan_crop(header, coding, extra_block, window);
  if (same_file(input_path, output_path)) throw "Input and output are the same file";

  // Only the window's rows are ever held; the others are passed over.
  InputBlock input = make_input_block(plan.input_stride, plan.window_rows);
  OutputBlock output = make_output_block(plan.output_stride, std::int64_t{window.y2} - window.y1,
                                         input, plan.copy_src_bit / 8, plan.copy_dst_bit / 8);
  RowSource rows = make_row_source(source, header, plan);
  // From here on, a regular file that holds every byte the crop reads is read only where the
  // window's rows and a trailing profile are; anything else is read through, as a pipe is.
  if (plan.coding == RowCoding::kPlain) allow_seeking(source, plan.input_end);
  if (plan.input_end >= 0) limit_read_ahead(source, plan.input_end);

  streams.output = file_calls.open(output_path, "wb");
  std::fprintf(streams.messages, "Writing %s ...\n", output_path);
  if (streams.output == nullptr) throw "Error opening file";

  HeaderBytes output_header = header_bytes;
  encode_header(plan.output, output_header);
  write_exactly(streams.output, output_header.data(), fixed_header_size(header.biSize));
  rewrite_extra_block(plan, extra_block);
  write_exactly(streams.output, extra.get(), extra_length);

  crop_rows(plan, rows, input, output, streams.output);
  if (plan.profile_size > 0) {
    // A stream that ran on into the profile has taken bytes of it.
    if (source.position > plan.profile_start) throw "Error reading file";
    skip_bytes(source, plan.profile_start - source.position);
    copy_bytes(source, streams.output, plan.profile_size);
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
