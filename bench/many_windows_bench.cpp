// many_windows_bench [--quick]: the time one pass takes for many windows, as the count of
// windows grows, each into a sink that only counts its bytes, from a file in memory:
//   sparse  one-pixel windows on every other row of a 32 x 2,000,001 1-bit image, 10,000 to
//           1,000,000 of them, so that every window has rows of its own;
//   dense   16 x 16 windows that tile an 8-bit image of 16,000 x 16,000 pixels, a million.
// Prints one line a job, "JOB WINDOWS SECONDS", the median of five runs, and checks that every
// window got its bytes. bench/run reads these lines.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tolvane/tolvane.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A BMP file of plain rows with a grey palette, its pixel bytes a repeating pattern.
Bytes make_bmp(std::int32_t width, std::int32_t height, std::uint16_t bits) {
  const std::uint32_t colours = 1u << bits;
  const std::uint32_t off_bits = 54 + 4 * colours;
  const std::uint64_t stride =
      (std::uint64_t{static_cast<std::uint32_t>(width)} * bits + 31) / 32 * 4;
  Bytes file(off_bits + stride * static_cast<std::uint64_t>(height));
  file[0] = 'B';
  file[1] = 'M';
  put_u32(file, 2, static_cast<std::uint32_t>(file.size()));
  put_u32(file, 10, off_bits);
  put_u32(file, 14, 40);
  put_u32(file, 18, static_cast<std::uint32_t>(width));
  put_u32(file, 22, static_cast<std::uint32_t>(height));
  file[26] = 1;
  file[28] = static_cast<std::uint8_t>(bits);
  put_u32(file, 46, colours);
  for (std::size_t i = off_bits; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 131);
  return file;
}

int count_bytes(void* user, const void*, std::size_t count) {
  *static_cast<std::uint64_t*>(user) += count;
  return 0;
}

// Seconds for one pass over `file` (of `bits` per pixel) that cuts every window into a
// counting sink; each must get the size of its file.
double time_pass(const Bytes& file, std::uint16_t bits,
                 const std::vector<tolvane_window>& windows) {
  std::vector<std::uint64_t> counted(windows.size());
  std::vector<tolvane_output> outputs(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    outputs[i].window = windows[i];
    outputs[i].sink.user = &counted[i];
    outputs[i].sink.write = count_bytes;
  }
  const auto start = std::chrono::steady_clock::now();
  const int status =
      tolvane_crop_memory(file.data(), file.size(), outputs.data(), outputs.size(), nullptr);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (status != TOLVANE_OK) {
    std::fprintf(stderr, "the crop failed: %s\n", tolvane_status_text(status));
    std::exit(1);
  }
  const std::uint64_t off_bits = 54 + 4 * (std::uint64_t{1} << bits);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const tolvane_window& w = windows[i];
    const std::uint64_t stride = (static_cast<std::uint64_t>(w.x2 - w.x1) * bits + 31) / 32 * 4;
    if (counted[i] != off_bits + static_cast<std::uint64_t>(w.y2 - w.y1) * stride) {
      std::fprintf(stderr, "window %zu got %llu bytes\n", i,
                   static_cast<unsigned long long>(counted[i]));
      std::exit(1);
    }
  }
  return took.count();
}

double median_of_five(const Bytes& file, std::uint16_t bits,
                      const std::vector<tolvane_window>& windows) {
  double times[5];
  for (double& time : times) time = time_pass(file, bits, windows);
  std::sort(std::begin(times), std::end(times));
  return times[2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const Bytes sparse_file = make_bmp(32, 2000001, 1);
  for (const int count : {10000, 30000, 100000, 1000000}) {
    if (quick && count > 100000) break;
    std::vector<tolvane_window> windows;
    for (int i = 0; i < count; ++i) windows.push_back({i % 32, 2 * i, i % 32 + 1, 2 * i + 1});
    std::printf("sparse %d %.4f\n", count, median_of_five(sparse_file, 1, windows));
    std::fflush(stdout);
  }
  const int side = quick ? 4000 : 16000;
  const Bytes dense_file = make_bmp(side, side, 8);
  std::vector<tolvane_window> windows;
  for (int y = 0; y < side; y += 16) {
    for (int x = 0; x < side; x += 16) windows.push_back({x, y, x + 16, y + 16});
  }
  std::printf("dense %zu %.4f\n", windows.size(), median_of_five(dense_file, 8, windows));
  return 0;
}
