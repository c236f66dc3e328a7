// The crop under hostile surroundings: inputs that are not plain files, pipes that trickle or
// stop early, disks that fill in the middle of the rows, and paths with unusual bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/bmp.h"
#include "support/run.h"

namespace {

// A 13 x 7 8-bit file: 1078 bytes of header and palette, then 7 rows of 16 bytes.
ByteVector palette_file() {
  return make_bmp({.bit_count = 8, .table = make_palette(256)});
}

class Faults : public testing::Test {
 protected:
  // The tool may close a pipe before the feeder is done; that must not end the test program.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  TempDir dir;
};

TEST_F(Faults, InputFromAFifoFedInSmallPieces) {
  const ByteVector input = palette_file();
  write_file(dir.file("whole.bmp"), input);
  ASSERT_EQ(
      run_tolvane({dir.file("whole.bmp"), dir.file("expected.bmp"), "-2", "1", "9", "9"}).status,
      0);

  const std::string fifo = dir.file("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread feeder = feed_fifo(fifo, input, 7);
  const RunResult run = run_tolvane({fifo, dir.file("out.bmp"), "-2", "1", "9", "9"});
  feeder.join();
  EXPECT_EQ(run.output, reading(fifo) + writing(dir.file("out.bmp")));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir.file("out.bmp")), read_file(dir.file("expected.bmp")));
}

TEST_F(Faults, InputFromAFifoThatClosesEarly) {
  const ByteVector input = palette_file();
  const std::string fifo = dir.file("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The header, the palette and three and a half rows.
  std::thread feeder = feed_fifo(fifo, ByteVector(input.begin(), input.begin() + 1078 + 56), 64);
  const RunResult run = run_tolvane({fifo, dir.file("out.bmp"), "0", "0", "13", "7"});
  feeder.join();
  EXPECT_EQ(run.output, reading(fifo) + writing(dir.file("out.bmp")) + "Error reading file\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(Faults, InputThatIsADirectory) {
  const RunResult run = run_tolvane({dir.file(""), dir.file("out.bmp"), "0", "0", "1", "1"});
  EXPECT_EQ(run.output, reading(dir.file("")) + "Error reading file\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.bmp")));
}

TEST_F(Faults, FileSizeLimitReachedAmongTheRows) {
  // 1000 x 400 24-bit rows are 1.2 MB; the limit stops the output after about 100 KB.
  const ByteVector input = make_bmp({.width = 1000, .height = 400});
  write_file(dir.file("in.bmp"), input);
  const RunResult run =
      run_tolvane({dir.file("in.bmp"), dir.file("out.bmp"), "0", "0", "1000", "400"},
                  {.file_size_limit = 100000});
  EXPECT_EQ(run.output,
            reading(dir.file("in.bmp")) + writing(dir.file("out.bmp")) + "Error writing file\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_LE(std::filesystem::file_size(dir.file("out.bmp")), 100000u);
}

TEST_F(Faults, PathsWithSpacesAndHighBytesArePassedAndPrintedUnchanged) {
  const std::string in = dir.file("in put \xC3\xA9\xFF.bmp");
  const std::string out = dir.file("out \x80\t\xFE.bmp");
  const ByteVector input = palette_file();
  write_file(in, input);
  const RunResult run = run_tolvane({in, out, "1", "1", "5", "5"});
  EXPECT_EQ(run.output, reading(in) + writing(out));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(get_i32(read_file(out), kBiWidth), 4);
}

#ifdef TOLVANE_SANITIZED
constexpr bool kSanitized = true;  // the sanitizers reserve more address space than any limit
#else
constexpr bool kSanitized = false;
#endif

TEST_F(Faults, RowBuffersBeyondTheAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "address space is not limited under the sanitizers";
  // A 60-byte file that claims one row of 2^31 - 1 bits: a 256 MiB row block, which 200 MB
  // of address space cannot hold.
  ByteVector file = make_bmp({.width = 1, .height = 0, .bit_count = 1});
  put_u32(file, kBiWidth, INT32_MAX);
  put_u32(file, kBiHeight, 1);
  file.resize(60, 0xAB);
  write_file(dir.file("in.bmp"), file);
  const RunResult run = run_tolvane({dir.file("in.bmp"), dir.file("out.bmp"), "0", "0", "16", "16"},
                                    {.address_space_limit = 200 << 20});
  EXPECT_EQ(run.output, reading(dir.file("in.bmp")) + "Not enough memory\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.bmp")));
}

}  // namespace
