// The whole crop. The input is four little-endian 32-bit coordinates x1, y1, x2, y2 and then
// a BMP file. Both files live in memory (memfd), reached through /proc/self/fd, so the crop
// opens them by path as it would any file. Whatever the input, crop_bitmap must return; the
// input must be left as it was; and a success must leave the crop that the tests' own BMP
// reader expects, pixel for pixel.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crop/crop.h"
#include "support/crop_check.h"

namespace {

std::int32_t read_i32(const std::uint8_t* bytes) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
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
  if (size < 16) return -1;
  const Window window{read_i32(data), read_i32(data + 4), read_i32(data + 8), read_i32(data + 12)};
  if (window.x1 >= window.x2 || window.y1 >= window.y2) return -1;  // the front end stops these
  const std::vector<std::uint8_t> file(data + 16, data + size);

  // Big windows are valid but slow to write and check; keep each run to about 1 MiB of output.
  const std::int64_t bit_count = file.size() >= 30 ? (file[28] | file[29] << 8) : 1;
  const std::int64_t row_bytes_estimate =
      (std::int64_t{window.x2} - window.x1) * std::max<std::int64_t>(bit_count, 1) / 8 + 4;
  // Both factors are below 2^48 and 2^33, so compare by division.
  if (std::int64_t{window.y2} - window.y1 > (1 << 20) / row_bytes_estimate) return -1;

  if (ftruncate(input_fd, 0) != 0 || ftruncate(output_fd, 0) != 0) std::abort();
  if (pwrite(input_fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
    std::abort();
  }
  const bool cropped = crop_bitmap(input_path.c_str(), output_path.c_str(), window.x1, window.y1,
                                   window.x2, window.y2);
  if (contents(input_fd) != file) std::abort();
  if (!cropped) return 0;

  const std::vector<std::uint8_t> output = contents(output_fd);
  if (!crop_faults(file, output, window, trailing_profile_of(file)).empty()) std::abort();
  return 0;
}
