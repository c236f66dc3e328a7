// The crop pipeline: header, extra block, then every stored row once, in file order.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "crop/crop.h"

namespace {

struct FreeBytes {
  void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};
using Bytes = std::unique_ptr<std::uint8_t[], FreeBytes>;

// calloc rather than a vector: a large zeroed block comes untouched from the system, so a
// header that claims more than the file holds costs memory only as its bytes arrive.
Bytes zeroed_bytes(std::int64_t count) {
  // At least one byte, so that an empty block still has an address to read into.
  void* bytes = std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, 1);
  if (bytes == nullptr) throw "Not enough memory";
  return Bytes(static_cast<std::uint8_t*>(bytes));
}

// The two streams, owned by one call of crop_bitmap; none until opened, none again once closed.
struct Streams {
  std::FILE* input = nullptr;
  std::FILE* output = nullptr;
};

void read_exactly(std::FILE* stream, std::uint8_t* bytes, std::int64_t count) {
  const auto wanted = static_cast<std::size_t>(count);
  if (std::fread(bytes, 1, wanted, stream) != wanted) throw "Error reading file";
}

void write_exactly(std::FILE* stream, const std::uint8_t* bytes, std::int64_t count) {
  const auto wanted = static_cast<std::size_t>(count);
  if (std::fwrite(bytes, 1, wanted, stream) != wanted) throw "Error writing file";
}

void write_rows(std::FILE* stream, const std::uint8_t* row, std::int32_t stride,
                std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) write_exactly(stream, row, stride);
}

// Moves count bytes from input to output, or past them when output is null, in chunks.
void copy_on(std::FILE* input, std::FILE* output, std::int64_t count) {
  std::array<std::uint8_t, 1 << 16> chunk;
  while (count > 0) {
    const std::int64_t part = std::min<std::int64_t>(count, chunk.size());
    read_exactly(input, chunk.data(), part);
    if (output != nullptr) write_exactly(output, chunk.data(), part);
    count -= part;
  }
}

// Same device and inode, so hard and symbolic links count. A path that names no file yet
// cannot be the input.
bool same_file(const char* input_path, const char* output_path) {
  std::error_code error;
  return std::filesystem::equivalent(input_path, output_path, error);
}

void run_crop(Streams& streams, const char* input_path, const char* output_path,
              const Window& window) {
  streams.input = std::fopen(input_path, "rb");
  if (streams.input == nullptr) throw "Error opening file";
  std::printf("Reading %s ...\n", input_path);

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

  // Guard bytes for copy_bits, which may read one byte before the source range and two after
  // it, and rewrite one byte after the destination range, none of which changes the result.
  // Bits of the output row that no copy writes stay zero for good: they are the pixels beyond
  // the image's left and right edges, and the pad bits.
  const Bytes input_row = zeroed_bytes(std::int64_t{plan.input_stride} + 3);
  const Bytes output_row = zeroed_bytes(std::int64_t{plan.output_stride} + 1);
  std::uint8_t* const stored_row = input_row.get() + 1;

  streams.output = std::fopen(output_path, "wb");
  std::printf("Writing %s ...\n", output_path);
  if (streams.output == nullptr) throw "Error opening file";

  const HeaderBytes output_header = encode_header(plan.output);
  write_exactly(streams.output, output_header.data(), kBitmapHeaderSize);
  rewrite_extra_block(plan, extra_block);
  write_exactly(streams.output, extra.get(), extra_length);

  write_rows(streams.output, output_row.get(), plan.output_stride, plan.leading_blank_rows);
  for (std::int32_t i = 0; i < plan.stored_rows; ++i) {
    read_exactly(streams.input, stored_row, plan.input_stride);
    const std::int32_t y = plan.top_down ? i : plan.stored_rows - 1 - i;
    if (y < window.y1 || y >= window.y2) continue;
    copy_bits(output_row.get(), stored_row, plan.copy_dst_bit, plan.copy_src_bit,
              plan.copy_bit_count);
    write_exactly(streams.output, output_row.get(), plan.output_stride);
  }
  if (plan.trailing_blank_rows > 0) {
    std::memset(output_row.get(), 0, static_cast<std::size_t>(plan.output_stride));
    write_rows(streams.output, output_row.get(), plan.output_stride, plan.trailing_blank_rows);
  }
  if (plan.profile_size > 0) {
    copy_on(streams.input, nullptr, plan.profile_gap);
    copy_on(streams.input, streams.output, plan.profile_size);
  }

  std::fclose(streams.input);
  streams.input = nullptr;
  // Closing writes out what the stream still buffers; a full disk may only show here.
  const int closed = std::fclose(streams.output);
  streams.output = nullptr;
  if (closed != 0) throw "Error writing file";
}

bool fail(Streams& streams, const char* message) {
  std::printf("%s\n", message);
  if (streams.input != nullptr) std::fclose(streams.input);
  if (streams.output != nullptr) std::fclose(streams.output);
  return false;
}

}  // namespace

bool crop_bitmap(const char* input_path, const char* output_path, std::int32_t x1, std::int32_t y1,
                 std::int32_t x2, std::int32_t y2) {
  Streams streams;
  try {
    run_crop(streams, input_path, output_path, Window{x1, y1, x2, y2});
    return true;
  } catch (const char* message) {
    return fail(streams, message);
  } catch (const std::bad_alloc&) {  // from the paths that same_file builds
    return fail(streams, "Not enough memory");
  }
}
