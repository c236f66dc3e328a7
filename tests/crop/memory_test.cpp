// Peak memory of the tool as a process: it follows the width of a row, never the height of the
// image, and never what a header merely claims.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/bmp.h"
#include "support/run.h"

namespace {

#ifdef TOLVANE_SANITIZED
constexpr bool kSanitized = true;  // the sanitizers' own bookkeeping swamps the figures
#else
constexpr bool kSanitized = false;
#endif

// A 24-bit file of this size whose rows are all zero, made sparse, so that hundreds of MiB of
// rows cost neither disk nor time to write.
void write_sparse_bmp(const std::string& path, std::int32_t width, std::int32_t height) {
  ByteVector header = make_bmp({.width = width, .height = 0, .bit_count = 24});
  put_u32(header, kBiHeight, static_cast<std::uint32_t>(height));
  write_file(path, header);
  std::filesystem::resize_file(
      path, header.size() + static_cast<std::uintmax_t>(bmp_stride(width, 24) * height));
}

class Memory : public testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "peak memory is not measured under the sanitizers";
    write_file(dir.file("tiny.bmp"), make_bmp({.width = 2, .height = 2}));
    baseline_kib = peak_kib(dir.file("tiny.bmp"), {"0", "0", "1", "1"}, "Writing /dev/null ...\n");
  }

  long long peak_kib(const std::string& input, const std::vector<std::string>& window,
                     const std::string& expected_last_line) {
    std::vector<std::string> arguments{input, "/dev/null"};
    arguments.insert(arguments.end(), window.begin(), window.end());
    const RunResult run = run_tolvane(arguments, {.measure_memory = true});
    EXPECT_TRUE(run.output.ends_with(expected_last_line)) << run.output;
    return run.peak_rss_kib;
  }

  TempDir dir;
  long long baseline_kib = 0;
};

TEST_F(Memory, TallImageCostsNoMoreThanAShortOneOfTheSameWidth) {
  // 4096 pixels of 24 bits are 12 KiB a row: 30000 rows are 351 MiB.
  write_sparse_bmp(dir.file("tall.bmp"), 4096, 30000);
  write_sparse_bmp(dir.file("short.bmp"), 4096, 10);
  const std::vector<std::string> window{"100", "0", "3000", "10"};
  const std::string done = "Writing /dev/null ...\n";
  const long long tall = peak_kib(dir.file("tall.bmp"), window, done);
  const long long short_ = peak_kib(dir.file("short.bmp"), window, done);
  EXPECT_LE(tall, short_ + 1024) << "tall " << tall << " KiB, short " << short_ << " KiB";
}

// An 8-bit RLE file 4096 pixels wide: each row is runs of 16 pixels and an end of line.
ByteVector rle_bmp(std::int32_t height) {
  RleWriter rle{kBiRle8};
  for (std::int32_t row = 0; row < height; ++row) {
    for (int run = 0; run < 4096 / 16; ++run) rle.run(16, static_cast<std::uint32_t>(run + row));
    rle.end_of_line();
  }
  return make_bmp({.width = 4096,
                   .height = height,
                   .bit_count = 8,
                   .compression = kBiRle8,
                   .table = make_palette(256),
                   .stream = rle.bytes});
}

TEST_F(Memory, TallRleImageCostsNoMoreThanAShortOneOfTheSameWidth) {
  // 20000 decoded rows of 4 KiB are 78 MiB.
  write_file(dir.file("tall.bmp"), rle_bmp(20000));
  write_file(dir.file("short.bmp"), rle_bmp(10));
  const std::vector<std::string> window{"100", "0", "3000", "10"};
  const std::string done = "Writing /dev/null ...\n";
  const long long tall = peak_kib(dir.file("tall.bmp"), window, done);
  const long long short_ = peak_kib(dir.file("short.bmp"), window, done);
  EXPECT_LE(tall, short_ + 1024) << "tall " << tall << " KiB, short " << short_ << " KiB";
}

TEST_F(Memory, StreamOfDeltasCostsOneBlockOfRows) {
  // 2 gigapixels of 8 bits that deltas alone pass over: 45 that move 255 columns right and one
  // that moves 255 rows on, 182 times.
  RleWriter rle{kBiRle8};
  for (int rows = 0; rows < 46341; rows += 255) {
    for (int i = 0; i < 45; ++i) rle.delta(255, 0);
    rle.delta(255, 255);
  }
  write_file(dir.file("deltas.bmp"), make_bmp({.width = 46341,
                                               .height = 46341,
                                               .bit_count = 8,
                                               .compression = kBiRle8,
                                               .table = make_palette(256),
                                               .stream = rle.bytes}));
  const long long peak =
      peak_kib(dir.file("deltas.bmp"), {"0", "0", "16", "16"}, "Writing /dev/null ...\n");
  // A block of rows is about 1 MiB, and one 45 KiB row more when rows are that long.
  EXPECT_LE(peak, baseline_kib + 4 * 1024) << "baseline " << baseline_kib << " KiB";
}

TEST_F(Memory, AThousandWindowsCostNoMoreThanOne) {
  // 1000 windows of 64 x 64 pixels all over a 351 MiB image, cut in one pass into files of
  // their own, against one of them alone: the windows share one block of input rows and one
  // of output rows, and each costs only its own few hundred bytes.
  write_sparse_bmp(dir.file("tall.bmp"), 4096, 30000);
  std::vector<std::string> many{CROP_MANY_BINARY, dir.file("tall.bmp")};
  for (int i = 0; i < 1000; ++i) {
    const int x = (i * 7919) % 4000, y = (i * 104729) % 29900;
    for (const std::string& argument :
         {dir.file("tile-" + std::to_string(i) + ".bmp"), std::to_string(x), std::to_string(y),
          std::to_string(x + 64), std::to_string(y + 64)}) {
      many.push_back(argument);
    }
  }
  const std::vector<std::string> one(many.begin(), many.begin() + 7);
  const RunResult run_many = run_process(many, {.measure_memory = true});
  const RunResult run_one = run_process(one, {.measure_memory = true});
  ASSERT_EQ(run_many.status, 0) << run_many.output;
  ASSERT_EQ(run_one.status, 0) << run_one.output;
  EXPECT_LE(run_many.peak_rss_kib, run_one.peak_rss_kib + 2048)
      << "1000 windows " << run_many.peak_rss_kib << " KiB, one " << run_one.peak_rss_kib << " KiB";
}

struct Claim {
  const char* name;
  std::int32_t width, height;
  std::uint16_t bit_count;
  std::uint32_t off_bits;
};

// Each is a 60-byte file: a header and 6 bytes, nowhere near what it claims.
const Claim kClaims[] = {
    {"two_gigapixels_of_8_bits", 46341, 46341, 8, 54},
    {"two_gigapixels_top_down", 46341, -46341, 8, 54},
    {"row_of_256_MiB", INT32_MAX, 1, 1, 54},
    {"row_of_256_MiB_at_64_bits", (1 << 25) - 1, 64, 64, 54},
    {"extra_block_of_64_MiB", 100, 100, 24, 54 + (64 << 20)},
};

class ClaimedSize : public Memory, public testing::WithParamInterface<Claim> {};

TEST_P(ClaimedSize, CostsLittleMemory) {
  const Claim& c = GetParam();
  ByteVector file = make_bmp({.width = 1, .height = 0, .bit_count = c.bit_count});
  put_u32(file, kBiWidth, static_cast<std::uint32_t>(c.width));
  put_u32(file, kBiHeight, static_cast<std::uint32_t>(c.height));
  put_u32(file, kBfOffBits, c.off_bits);
  file.resize(60, 0xAB);
  write_file(dir.file("claim.bmp"), file);
  const long long peak =
      peak_kib(dir.file("claim.bmp"), {"0", "0", "16", "16"}, "Error reading file\n");
  EXPECT_LE(peak, baseline_kib + 16 * 1024) << "baseline " << baseline_kib << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Memory, ClaimedSize, testing::ValuesIn(kClaims), ByName());

}  // namespace
