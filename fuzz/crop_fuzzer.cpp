// The whole crop, of several windows of one file in one pass. The input is one byte that gives
// the count of windows, 1 + byte % 4, and in its high four bits n, when they are not 0, that
// the sink of window (byte / 4) % 4 fails after n * 97 bytes; then each window as four
// little-endian 32-bit coordinates x1, y1, x2, y2, and then a BMP file, which the library
// crops from memory into sinks in memory. Whatever the input, the crop must return; the input must
// be left as it was; each window must give what it gives alone, status and bytes; and each success
// must be the crop that the tests' own BMP reader expects, every row of it. The header read
// alone, from a source and from memory, must read exactly its bytes and refuse what every
// window's crop refuses for it. Each window that succeeds is cut again, from a source that
// skips and whose reads are cut into the lengths that the window's bytes give, into a BMP
// output that must be the same and into pixels of every form in the same pass, which must be
// what the tests' model of the pixel rules makes of that output.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "crop/crop.h"
#include "support/crop_check.h"
#include "support/library.h"
#include "support/pixel_check.h"

using namespace tolvane;

namespace {

constexpr std::size_t kMostWindows = 4;
constexpr std::size_t kWindowBytes = 16;
// Big windows are valid but slow to write and check: each run keeps to about this much output.
constexpr std::int64_t kMostOutputBytes = 1 << 20;
// A header that claims longer rows makes the crop take a block of one such row, which the
// sanitizers take milliseconds to map and poison, and teaches nothing that a row of this length
// does not. Rows too long for the crop at all are still let through: their refusal is cheap.
constexpr std::int64_t kMostRowBytes = 1 << 20;

std::uint32_t read_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint16_t read_u16(const std::vector<std::uint8_t>& file, std::size_t at) {
  return at + 2 <= file.size() ? static_cast<std::uint16_t>(file[at] | file[at + 1] << 8) : 0;
}

// The bytes of the file header and the info header's fixed fields: all of a core header, the
// first 40 bytes of any other.
std::size_t fixed_header_bytes(const std::vector<std::uint8_t>& file) {
  const std::uint32_t info_size = file.size() >= 18 ? read_u32(file.data() + 14) : 0;
  return 14 + (info_size == 12 ? 12 : std::min<std::uint32_t>(info_size, 40));
}

// Whether to crop the window: every window the engine refuses for its size alone, which costs
// nothing, and every other one whose output keeps to kMostOutputBytes. The header's fields are
// read here only as far as the output's size needs them.
bool worth_cropping(const std::vector<std::uint8_t>& file, const Window& window) {
  if (window.x1 >= window.x2 || window.y1 >= window.y2) return true;  // refused at once
  const bool core = file.size() >= 18 && read_u32(file.data() + 14) == 12;
  const std::int64_t bit_count = read_u16(file, core ? 24 : 28);
  if (bit_count < 1 || bit_count > 64) return true;  // refused before the window counts
  const std::int64_t width =
      core ? read_u16(file, 18)
           : (file.size() >= 22 ? static_cast<std::int32_t>(read_u32(file.data() + 18)) : 0);
  const std::int64_t stored_row_bits = width * bit_count;
  if (stored_row_bits <= kMaxRowBits && stored_row_bits / 8 > kMostRowBytes) return false;
  const std::int64_t window_width = std::int64_t{window.x2} - window.x1;
  const std::int64_t height = std::int64_t{window.y2} - window.y1;
  const std::int64_t row_bits = window_width * bit_count;
  if (row_bits > kMaxRowBits) return true;
  if (core && (window_width > kMaxCoreDimension || height > kMaxCoreDimension)) return true;
  const std::int64_t off_bits = file.size() >= 14 ? read_u32(file.data() + 10) : 0;
  // Both factors are below 2^31 and 2^29, so the product fits.
  const std::int64_t output_bytes = off_bits + height * ((row_bits + 31) / 32 * 4);
  return output_bytes > kMaxFileSize || output_bytes <= kMostOutputBytes;
}

// Pixels in every form take up to 12 bytes each for the three buffers; windows past this many
// pixels are left to the BMP checks.
constexpr std::int64_t kMostPixels = 1 << 16;

// Cuts the window again as described above; aborts where anything differs.
void check_pixels(const ByteVector& file, const tolvane_window& w, const ByteVector& bmp,
                  const std::uint8_t* cuts) {
  const std::int64_t width = std::int64_t{w.x2} - w.x1;
  const std::int64_t height = std::int64_t{w.y2} - w.y1;
  if (width * height > kMostPixels) return;
  const PixelModel model = pixel_model(file);
  const PixelShape native = pixel_shape(model, 3);
  const auto count = static_cast<std::size_t>(width * height);
  // The RGB rows a little apart, as a caller's strided array would be.
  const std::size_t rgb_stride = static_cast<std::size_t>(width) * 3 + (cuts[0] & 7);
  WindowPixels pixels{.rgb = ByteVector(static_cast<std::size_t>(height) * rgb_stride, 0xA5),
                      .rgba = ByteVector(count * 4, 0xA5),
                      .native = ByteVector(
                          count * static_cast<std::size_t>(native.channels * native.channel_bytes)),
                      .rgb_stride = rgb_stride,
                      .pad_fill = 0xA5};
  MemorySource memory{.bytes = file};
  for (std::size_t i = 0; i < kWindowBytes; ++i) {
    memory.read_sizes.push_back(1 + (std::size_t{cuts[i]} * 131) % 3000);
  }
  const tolvane_source source = memory.source();
  MemorySink sink;
  tolvane_output outputs[] = {output_to(sink, w), pixels_to(pixels.rgb, w, TOLVANE_RGB, rgb_stride),
                              pixels_to(pixels.rgba, w, TOLVANE_RGBA),
                              pixels_to(pixels.native, w, TOLVANE_NATIVE)};
  tolvane_crop_source(&source, outputs, 4, nullptr);
  if (outputs[0].status != TOLVANE_OK || sink.bytes != bmp) std::abort();
  const bool colours = model.kind != PixelModel::Kind::kOther;
  const int colour_status = colours ? TOLVANE_OK : TOLVANE_UNSUPPORTED_BIT_DEPTH;
  if (outputs[1].status != colour_status || outputs[2].status != colour_status ||
      outputs[3].status != TOLVANE_OK) {
    std::abort();
  }
  if (!colours) {
    pixels.rgb.clear();
    pixels.rgba.clear();
  }
  if (!pixel_faults(file, bmp, {w.x1, w.y1, w.x2, w.y2}, pixels).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const std::size_t count = 1 + data[0] % kMostWindows;
  if (size < 1 + count * kWindowBytes) return -1;
  const ByteVector file(data + 1 + count * kWindowBytes, data + size);
  const std::size_t failing = (data[0] >> 2) % kMostWindows;
  const std::int64_t fail_after = (data[0] >> 4) == 0 ? -1 : (data[0] >> 4) * 97;
  std::vector<tolvane_window> windows;
  std::vector<const std::uint8_t*> window_bytes;
  std::vector<std::int64_t> fail_afters;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* at = data + 1 + i * kWindowBytes;
    const tolvane_window window{
        static_cast<std::int32_t>(read_u32(at)), static_cast<std::int32_t>(read_u32(at + 4)),
        static_cast<std::int32_t>(read_u32(at + 8)), static_cast<std::int32_t>(read_u32(at + 12))};
    if (worth_cropping(file, {window.x1, window.y1, window.x2, window.y2})) {
      windows.push_back(window);
      window_bytes.push_back(at);
      fail_afters.push_back(i == failing ? fail_after : -1);
    }
  }
  if (windows.empty()) return 0;

  const ByteVector input = file;  // the crop only reads it, which the end checks
  std::vector<int> statuses;
  const std::vector<MemorySink> sinks = crop_into_sinks(input, windows, &statuses, fail_afters);
  if (input != file) std::abort();
  // The header alone, read as tolvane-tile reads it: exactly its bytes, and a refusal of it is
  // every window's.
  MemorySource memory{.bytes = input, .can_skip = false};
  const tolvane_source source = memory.source();
  unsigned char header[TOLVANE_HEADER_BYTES];
  std::size_t header_size = 0;
  tolvane_image image{};
  const int header_status = tolvane_read_header(&source, header, &header_size, &image);
  if (memory.bytes_read != static_cast<std::int64_t>(header_size) ||
      !std::equal(header, header + header_size, input.begin())) {
    std::abort();
  }
  // And from memory, the same verdict and the same image.
  tolvane_image from_memory{};
  if (tolvane_read_header_memory(input.data(), input.size(), &from_memory) != header_status ||
      (header_status == TOLVANE_OK &&
       (from_memory.width != image.width || from_memory.height != image.height ||
        from_memory.top_down != image.top_down || from_memory.bit_count != image.bit_count))) {
    std::abort();
  }
  std::optional<ByteVector> trailing_profile;  // read once, after the first success
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const tolvane_window& w = windows[i];
    // The library refuses an empty window, which the tool's front end stops before it.
    const bool empty = w.x1 >= w.x2 || w.y1 >= w.y2;
    if (empty != (statuses[i] == TOLVANE_EMPTY_WINDOW)) std::abort();
    // A crop checks a window's size before it reads what follows the fixed header (a
    // BITMAPV5HEADER's profile fields, the masks, the colour table), so where the header read
    // failed there a window too large is refused for that first; and it reads every byte up to
    // the rows before it looks at the profile, so a file that ends before them fails with
    // "Error reading file" instead.
    const bool checked_after_the_window =
        header_size >= fixed_header_bytes(file) &&
        (header_status == TOLVANE_ERROR_READING_FILE ||
         header_status == TOLVANE_UNSUPPORTED_HEADER);
    const bool ends_before_the_rows = file.size() < 14 || file.size() < read_u32(file.data() + 10);
    if (!empty && header_status != TOLVANE_OK && statuses[i] != header_status &&
        !(checked_after_the_window && statuses[i] == TOLVANE_WINDOW_TOO_LARGE) &&
        !(header_status == TOLVANE_UNSUPPORTED_HEADER && header_size > kMaxFixedHeaderSize &&
          ends_before_the_rows && statuses[i] == TOLVANE_ERROR_READING_FILE)) {
      std::abort();
    }
    // Each window gives, in one pass with the others, what it gives alone: the same status and
    // the same bytes, on success and on every failure.
    if (fail_afters[i] >= 0) {
      // A sink that fails after so many bytes: if the window's whole output fits, it never
      // fails and holds that output; else the crop stops at the write that would pass the
      // limit, with "Error writing file", and the sink holds the start of the output. How the
      // crop cuts its bytes into writes is its own, so only the start is the same.
      std::vector<int> whole_status;
      const ByteVector whole = crop_into_sinks(input, {w}, &whole_status)[0].bytes;
      const ByteVector& held = sinks[i].bytes;
      const bool fits = static_cast<std::int64_t>(whole.size()) <= fail_afters[i];
      if (statuses[i] != (fits ? whole_status[0] : TOLVANE_ERROR_WRITING_FILE) ||
          held.size() > whole.size() || (fits && held.size() != whole.size()) ||
          !std::equal(held.begin(), held.end(), whole.begin())) {
        std::abort();
      }
      continue;
    }
    if (windows.size() > 1) {
      std::vector<int> alone_status;
      const std::vector<MemorySink> alone = crop_into_sinks(input, {w}, &alone_status);
      if (alone_status[0] != statuses[i] || alone[0].bytes != sinks[i].bytes) std::abort();
    }
    if (statuses[i] != TOLVANE_OK) continue;
    if (!trailing_profile) trailing_profile = trailing_profile_of(file);
    if (!crop_faults(file, sinks[i].bytes, {w.x1, w.y1, w.x2, w.y2}, *trailing_profile).empty()) {
      std::abort();
    }
    check_pixels(file, w, sinks[i].bytes, window_bytes[i]);
  }
  return 0;
}
