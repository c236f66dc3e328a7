// The whole crop, in several windows of one file. The input is one byte that gives the count
// of windows, 1 + byte % 4, then each window as four little-endian 32-bit coordinates x1, y1,
// x2, y2, and then a BMP file. Both files live in memory (memfd), reached through
// /proc/self/fd, so the crop opens them by path as it would any file. Whatever the input,
// crop_bitmap must return; the input must be left as it was; and each success must leave the
// crop that the tests' own BMP reader expects, pixel for pixel.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "crop/crop.h"
#include "support/crop_check.h"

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

// Whether to crop the window: every window the engine refuses for its size alone, which costs
// nothing, and every other one whose output keeps to kMostOutputBytes. The header's fields are
// read here only as far as the output's size needs them.
bool worth_cropping(const std::vector<std::uint8_t>& file, const Window& window) {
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

std::vector<std::uint8_t> contents(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) std::abort();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
  return bytes;
}

int input_fd = -1;
int output_fd = -1;
std::string input_path;
std::string output_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The crop's progress and failure lines would only slow the run down.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  input_fd = memfd_create("input.bmp", 0);
  output_fd = memfd_create("output.bmp", 0);
  if (input_fd < 0 || output_fd < 0) std::abort();
  input_path = "/proc/self/fd/" + std::to_string(input_fd);
  output_path = "/proc/self/fd/" + std::to_string(output_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const std::size_t count = 1 + data[0] % kMostWindows;
  if (size < 1 + count * kWindowBytes) return -1;
  std::vector<Window> windows;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* at = data + 1 + i * kWindowBytes;
    windows.push_back({static_cast<std::int32_t>(read_u32(at)),
                       static_cast<std::int32_t>(read_u32(at + 4)),
                       static_cast<std::int32_t>(read_u32(at + 8)),
                       static_cast<std::int32_t>(read_u32(at + 12))});
  }
  const std::vector<std::uint8_t> file(data + 1 + count * kWindowBytes, data + size);

  if (ftruncate(input_fd, 0) != 0) std::abort();
  if (pwrite(input_fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
    std::abort();
  }
  std::optional<ByteVector> trailing_profile;  // read once, after the first success
  for (const Window& window : windows) {
    if (window.x1 >= window.x2 || window.y1 >= window.y2) continue;  // the front end stops these
    if (!worth_cropping(file, window)) continue;
    if (ftruncate(output_fd, 0) != 0) std::abort();
    const bool cropped = crop_bitmap(input_path.c_str(), output_path.c_str(), window.x1, window.y1,
                                     window.x2, window.y2);
    if (contents(input_fd) != file) std::abort();
    if (!cropped) continue;
    if (!trailing_profile) trailing_profile = trailing_profile_of(file);
    if (!crop_faults(file, contents(output_fd), window, *trailing_profile).empty()) std::abort();
  }
  return 0;
}
