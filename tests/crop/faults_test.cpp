// The crop under hostile surroundings: inputs that are not plain files, pipes that trickle or
// stop early, disks that fill in the middle of the rows, and paths with unusual bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/crop_check.h"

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

// The runner starts the tool with every signal at its default disposition, as a shell does:
// a write past the file-size limit or into a pipe that nobody reads must fail as a write, not
// end the tool by a signal.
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

// A pipe whose reader has gone, as after `| head -c 10`: both ends, with the read end closed.
struct ReaderlessPipe {
  int write_end = -1;
  ReaderlessPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    close(ends[0]);
    write_end = ends[1];
  }
  ~ReaderlessPipe() { close(write_end); }
};

TEST_F(Faults, ImageIntoAPipeThatNobodyReadsIsAFailedWrite) {
  const ByteVector input = make_bmp({.width = 100, .height = 100});
  write_file(dir.file("in.bmp"), input);
  ReaderlessPipe pipe;
  const RunResult run =
      run_tolvane({dir.file("in.bmp"), "/dev/stdout", "-2000", "-2000", "2000", "2000"},
                  {.standard_output_fd = pipe.write_end, .expect_standard_error = true});
  EXPECT_EQ(run.errors,
            reading(dir.file("in.bmp")) + writing("/dev/stdout") + "Error writing file\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(Faults, MessagesIntoAPipeThatNobodyReadsChangeNothing) {
  // The lines are written out at exit, into the pipe, and fail there unreported.
  const ByteVector input = palette_file();
  write_file(dir.file("in.bmp"), input);
  ReaderlessPipe pipe;
  const RunResult run = run_tolvane({dir.file("in.bmp"), dir.file("out.bmp"), "1", "1", "5", "5"},
                                    {.standard_output_fd = pipe.write_end});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(crop_faults(input, read_file(dir.file("out.bmp")), {1, 1, 5, 5}),
            std::vector<std::string>{});
}

// --- Streams that a crop must not wait on, or read too far into ---

// Files of each kind that a producer may send down a pipe, each stating where it ends: plain
// rows by their count, a stream by biSizeImage, and a profile after the rows by its place.
struct StreamedFile {
  const char* name;
  ByteVector bytes;
};

ByteVector rle_file(std::uint32_t compression, std::uint16_t bit_count, std::uint32_t info_size) {
  RleWriter rle{compression};
  for (int row = 0; row < 7; ++row) {
    rle.run(4, 0x10203u * static_cast<std::uint32_t>(row + 1)).absolute({1, 2, 3, 4, 5});
    rle.end_of_line();
  }
  rle.end_of_bitmap();
  return make_bmp({.bit_count = bit_count,
                   .compression = compression,
                   .info_size = info_size,
                   .table = make_palette(bit_count <= 8 ? 1 << bit_count : 0),
                   .stream = rle.bytes});
}

ByteVector rle8_with_profile_after() {
  ByteVector file = rle_file(kBiRle8, 8, 124);
  const auto profile_at = static_cast<std::int64_t>(file.size()) + 10;
  file.resize(file.size() + 10 + 200, 0x5A);
  point_to_profile(file, kCsEmbedded, profile_at, 200);
  return file;
}

std::vector<StreamedFile> streamed_files() {
  return {
      {"plain_rows", palette_file()},
      {"rle8", rle_file(kBiRle8, 8, 40)},
      {"rle4", rle_file(kBiRle4, 4, 40)},
      {"rle24", rle_file(kBiRle24, 24, 64)},
      {"rle8_with_a_profile_after_it", rle8_with_profile_after()},
  };
}

class Streamed : public testing::TestWithParam<StreamedFile> {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  // The tool's crop of the file read from a regular file, which the runs from a pipe must
  // give too.
  ByteVector expected_crop(const ByteVector& input, const std::string& name, const Window& w) {
    write_file(dir.file(name + ".bmp"), input);
    const std::string out = dir.file(name + "-expected.bmp");
    EXPECT_EQ(run_tolvane(crop_arguments(dir.file(name + ".bmp"), out, w)).status, 0);
    return read_file(out);
  }

  TempDir dir;
};

constexpr Window kStreamWindow = {1, 1, 8, 6};

// Writes `bytes` into the FIFO and then, as a producer that waits for its consumer before it
// closes its end, holds it open until the reader has closed its own or ten seconds have
// passed; `reader_left` says which.
std::thread feed_and_wait(const std::string& path, const ByteVector& bytes, bool& reader_left) {
  return std::thread([path, &bytes, &reader_left] {
    reader_left = false;
    const int fifo = open_fifo_for_writing(path);
    if (fifo < 0) return;
    if (write(fifo, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      // POLLERR once no reader has the FIFO open any more.
      pollfd waiting{fifo, 0, 0};
      reader_left = poll(&waiting, 1, 10000) == 1 && (waiting.revents & POLLERR) != 0;
    }
    close(fifo);
  });
}

TEST_P(Streamed, FromAProducerThatWaitsForTheCropIsNotWaitedOn) {
  const ByteVector& input = GetParam().bytes;
  const ByteVector expected = expected_crop(input, "file", kStreamWindow);
  const std::string fifo = dir.file("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  bool reader_left = false;
  std::thread producer = feed_and_wait(fifo, input, reader_left);
  const RunResult run = run_tolvane(crop_arguments(fifo, dir.file("out.bmp"), kStreamWindow));
  producer.join();
  EXPECT_TRUE(reader_left) << "the crop waited for the producer to close the pipe";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir.file("out.bmp")), expected);
}

TEST_P(Streamed, ThatTwoCropsReadInTurnLeavesTheSecondItsFile) {
  // As `cat first.bmp second.bmp | { tolvane /dev/stdin a.bmp ...; tolvane /dev/stdin b.bmp
  // ...; }`: the first crop reads no further than its file's stated end.
  const ByteVector& first = GetParam().bytes;
  const ByteVector second = make_bmp({.bit_count = 24, .seed = 9});
  const ByteVector expected_first = expected_crop(first, "first", kStreamWindow);
  const ByteVector expected_second = expected_crop(second, "second", kStreamWindow);
  ByteVector both = first;
  both.insert(both.end(), second.begin(), second.end());

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::thread producer([&] {
    [[maybe_unused]] const ssize_t written = write(ends[1], both.data(), both.size());
    close(ends[1]);
  });
  const RunResult a = run_tolvane(crop_arguments("/dev/stdin", dir.file("a.bmp"), kStreamWindow),
                                  {.standard_input_fd = ends[0]});
  const RunResult b = run_tolvane(crop_arguments("/dev/stdin", dir.file("b.bmp"), kStreamWindow),
                                  {.standard_input_fd = ends[0]});
  close(ends[0]);
  producer.join();
  ASSERT_EQ(a.status, 0) << a.output;
  ASSERT_EQ(b.status, 0) << b.output;
  EXPECT_EQ(read_file(dir.file("a.bmp")), expected_first);
  EXPECT_EQ(read_file(dir.file("b.bmp")), expected_second);
}

INSTANTIATE_TEST_SUITE_P(Pipes, Streamed, testing::ValuesIn(streamed_files()), ByName());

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
