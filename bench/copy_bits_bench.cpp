// copy_bits beside memcpy of the same bytes, for one row of a wide image per call: 8 KiB is a
// row of a 65536-pixel 1-bit image, 48 KiB one of a 16384-pixel 24-bit image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crop/crop.h"

using namespace tolvane;

namespace {

struct Rows {
  explicit Rows(std::size_t bytes) : src(bytes + 64), dst(bytes + 64) {
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  std::vector<std::uint8_t> src, dst;
};

void count_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void memcpy_row(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Rows rows(bytes);
  for (auto _ : state) {
    std::memcpy(rows.dst.data(), rows.src.data() + 6, bytes);
    benchmark::ClobberMemory();
  }
  count_bytes(state, bytes);
}

// The window starts src_bit bits into the row, and goes to the start of the output row.
void copy_bits_row(benchmark::State& state, std::int32_t src_bit) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Rows rows(bytes);
  for (auto _ : state) {
    copy_bits(rows.dst.data(), rows.src.data(), 0, src_bit, static_cast<std::int32_t>(bytes * 8));
    benchmark::ClobberMemory();
  }
  count_bytes(state, bytes);
}

void copy_bits_aligned(benchmark::State& state) {
  copy_bits_row(state, 48);
}
void copy_bits_unaligned(benchmark::State& state) {
  copy_bits_row(state, 3);
}

}  // namespace

BENCHMARK(memcpy_row)->Arg(8 << 10)->Arg(48 << 10);
BENCHMARK(copy_bits_aligned)->Arg(8 << 10)->Arg(48 << 10);
BENCHMARK(copy_bits_unaligned)->Arg(8 << 10)->Arg(48 << 10);
BENCHMARK_MAIN();
