/*
 * Runs the library on memory for the tests: callbacks that read from a MemorySource or write to a
 * MemorySink, count their calls and fail on request, and helpers that fill in outputs. source()
 * and sink() pass the object's own address as the user pointer, so it must stay in place for as
 * long as the struct is in use.
 */
#include "support/library.h"

#include <algorithm>
#include <cstring>

namespace {

std::int64_t read_memory(void* user, void* bytes, std::size_t count) {
  auto& source = *static_cast<MemorySource*>(user);
  // The call counter picks the limit, so sizes 1 and 5 cap the reads at 1, 5, 1, 5 and so on.
  if (!source.read_sizes.empty()) {
    count = std::min(
        count,
        source.read_sizes[static_cast<std::size_t>(source.reads) % source.read_sizes.size()]);
  }
  // The subtraction relies on position not passing the end, which the clamp in skip_memory keeps
  // true.
  const std::size_t part = std::min(count, source.bytes.size() - source.position);
  if (part > 0) std::memcpy(bytes, source.bytes.data() + source.position, part);
  source.position += part;
  source.bytes_read += static_cast<std::int64_t>(part);
  ++source.reads;
  return static_cast<std::int64_t>(part);
}

int skip_memory(void* user, std::uint64_t count) {
  auto& source = *static_cast<MemorySource*>(user);
  ++source.skips;
  if (source.skips_fail) return -1;
  // Counts the bytes asked for, even past the end: skipping 20 from 90 of 100 adds 20 here and
  // leaves position at 100.
  source.bytes_skipped += static_cast<std::int64_t>(count);
  source.position = static_cast<std::size_t>(
      std::min<std::uint64_t>(source.position + count, source.bytes.size()));
  return 0;
}

std::int64_t size_of_memory(void* user) {
  const auto& source = *static_cast<const MemorySource*>(user);
  return source.claimed_size ? source.claimed_size(source)
                             : static_cast<std::int64_t>(source.bytes.size());
}

int write_memory(void* user, const void* bytes, std::size_t count) {
  auto& sink = *static_cast<MemorySink*>(user);
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  // A write that would pass the limit is refused whole. With fail_after 100 and 90 bytes held, 20
  // more fail and leave 90, while 10 still fit; a negative value sets no limit.
  if (sink.fail_after >= 0 &&
      static_cast<std::int64_t>(sink.bytes.size() + count) > sink.fail_after) {
    return -1;
  }
  sink.bytes.insert(sink.bytes.end(), first, first + count);
  return 0;
}

int close_memory(void* user, int status) {
  auto& sink = *static_cast<MemorySink*>(user);
  sink.closed_with = status;
  ++sink.closes;
  return sink.close_fails ? -1 : 0;
}

}  // namespace

tolvane_source MemorySource::source() {
  return {.user = this,
          .read = read_memory,
          .skip = can_skip ? skip_memory : nullptr,
          .size = size_of_memory};
}

tolvane_sink MemorySink::sink() {
  return {.user = this, .write = write_memory, .close = close_memory};
}

tolvane_output output_to(MemorySink& sink, const tolvane_window& window) {
  tolvane_output output{};
  output.window = window;
  output.sink = sink.sink();
  return output;
}

tolvane_output pixels_to(ByteVector& buffer, const tolvane_window& window, int form,
                         std::size_t stride) {
  tolvane_output output{};
  output.window = window;
  // Points into the buffer, which must have its full size by now and not be resized while the
  // output is in use.
  output.pixels = buffer.data();
  output.pixel_stride = stride;
  output.pixel_form = form;
  return output;
}

std::vector<MemorySink> crop_into_sinks(const ByteVector& input,
                                        const std::vector<tolvane_window>& windows,
                                        std::vector<int>* statuses,
                                        const std::vector<std::int64_t>& fail_after) {
  // All sinks are made at once because each output keeps a pointer to its own, and growing the
  // vector later could move them.
  std::vector<MemorySink> sinks(windows.size());
  for (std::size_t i = 0; i < fail_after.size() && i < sinks.size(); ++i) {
    sinks[i].fail_after = fail_after[i];
  }
  std::vector<tolvane_output> outputs;
  for (std::size_t i = 0; i < windows.size(); ++i)
    outputs.push_back(output_to(sinks[i], windows[i]));
  tolvane_crop_memory(input.data(), input.size(), outputs.data(), outputs.size(), nullptr);
  if (statuses != nullptr) {
    statuses->clear();
    for (const tolvane_output& output : outputs) statuses->push_back(output.status);
  }
  return sinks;
}
