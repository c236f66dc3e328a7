#include "crop/byte_source.h"

#include <algorithm>
#include <cstring>

#include "crop/file_calls.h"

namespace {

// Moves what the buffer holds, up to count bytes, into `bytes`.
std::int64_t take_buffered(ByteSource& source, std::uint8_t* bytes, std::int64_t count) {
  const std::int64_t part = std::min(count, source.end - source.begin);
  if (part > 0)
    std::memcpy(bytes, source.buffer.get() + source.begin, static_cast<std::size_t>(part));
  source.begin += part;
  source.position += part;
  return part;
}

// Reads straight from the stream, past the buffer, until count bytes have come or the input
// ends.
std::int64_t read_stream(ByteSource& source, std::uint8_t* bytes, std::int64_t count) {
  std::int64_t moved = 0;
  while (moved < count) {
    const auto part = static_cast<std::int64_t>(
        file_calls.read(source.stream, bytes + moved, static_cast<std::size_t>(count - moved)));
    if (part == 0) break;
    moved += part;
  }
  source.position += moved;
  return moved;
}

}  // namespace

ByteSource make_byte_source(std::FILE* stream) {
  return ByteSource{.stream = stream, .buffer = zeroed_bytes(kSourceBufferBytes)};
}

void allow_seeking(ByteSource& source, std::int64_t input_end) {
  const std::int64_t size = file_calls.regular_file_size(source.stream);
  source.seekable = size > 0 && size >= input_end;
}

void limit_read_ahead(ByteSource& source, std::int64_t end) {
  source.read_ahead_end = end;
}

std::int64_t read_some(ByteSource& source, std::uint8_t* bytes, std::int64_t count) {
  const std::int64_t buffered = take_buffered(source, bytes, count);
  if (buffered == count) return count;
  return buffered + read_stream(source, bytes + buffered, count - buffered);
}

void read_bytes(ByteSource& source, std::uint8_t* bytes, std::int64_t count) {
  if (read_some(source, bytes, count) != count) throw "Error reading file";
}

std::span<const std::uint8_t> peek_bytes(ByteSource& source, std::int64_t wanted) {
  std::uint8_t* const buffer = source.buffer.get();
  wanted = std::min(wanted, kSourceBufferBytes);
  if (source.end - source.begin < wanted) {
    // Move what is left to the front and fill the rest, without counting it as handed out.
    const std::int64_t left = source.end - source.begin;
    std::memmove(buffer, buffer + source.begin, static_cast<std::size_t>(left));
    source.begin = 0;
    source.end = left;
    while (source.end < wanted) {
      const std::int64_t next_offset = source.position + source.end;  // of buffer[end]
      const std::int64_t ahead =
          std::max(wanted - source.end,
                   std::min(kSourceBufferBytes - source.end, source.read_ahead_end - next_offset));
      const auto moved = static_cast<std::int64_t>(
          file_calls.read(source.stream, buffer + source.end, static_cast<std::size_t>(ahead)));
      if (moved == 0) break;
      source.end += moved;
    }
  }
  return {buffer + source.begin, static_cast<std::size_t>(source.end - source.begin)};
}

void skip_bytes(ByteSource& source, std::int64_t count) {
  const std::int64_t buffered = std::min(count, source.end - source.begin);
  source.begin += buffered;
  source.position += buffered;
  count -= buffered;
  if (count == 0) return;
  if (source.seekable) {
    if (file_calls.seek_forward(source.stream, count) != 0) throw "Error reading file";
    source.position += count;
    // A seek past the end of a file succeeds, so a file that has lost bytes since its size was
    // taken would be passed over in silence where reading through it fails: it must still
    // reach as far as the seek went.
    if (file_calls.regular_file_size(source.stream) < source.position) throw "Error reading file";
    return;
  }
  while (count > 0) {
    const std::int64_t part = std::min(count, kSourceBufferBytes);
    if (read_stream(source, source.buffer.get(), part) != part) throw "Error reading file";
    count -= part;
  }
}
