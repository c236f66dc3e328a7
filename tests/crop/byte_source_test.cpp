// The byte source, and the crop through it, with file calls that count what they move: a
// regular file that holds every byte the crop needs is read only where the window is, and
// anything else is read through from start to end.
#include "crop/byte_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "crop/crop.h"
#include "support/bmp.h"
#include "support/file_calls_fixture.h"
#include "support/run.h"

namespace {

// What the counting calls below have seen since the test began.
std::int64_t bytes_read = 0;
std::int64_t bytes_seeked = 0;
int seeks = 0;

// The file's real size, or what a test says fstat gave.
std::int64_t claimed_size = -2;

// The platform's own calls, which the counting ones pass on to.
const FileCalls platform = file_calls;

std::size_t counting_read(std::FILE* stream, std::uint8_t* bytes, std::size_t count) {
  const std::size_t moved = platform.read(stream, bytes, count);
  bytes_read += static_cast<std::int64_t>(moved);
  return moved;
}

int counting_seek(std::FILE* stream, std::int64_t count) {
  ++seeks;
  bytes_seeked += count;
  return platform.seek_forward(stream, count);
}

class Counting : public FileCallsTest {
 protected:
  void SetUp() override {
    bytes_read = bytes_seeked = seeks = 0;
    claimed_size = -2;
    file_calls.read = counting_read;
    file_calls.seek_forward = counting_seek;
  }

  // Makes the file look like a pipe (-1) or a regular file of another size to the crop.
  void claim_size(std::int64_t size) {
    claimed_size = size;
    file_calls.regular_file_size = [](std::FILE*) { return claimed_size; };
  }
};

ByteVector numbered_bytes(std::size_t count) {
  ByteVector bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return bytes;
}

TEST_F(Counting, SkipSeeksOnlyWhereTheFileHoldsEveryByteAskedFor) {
  const ByteVector contents = numbered_bytes(10000);
  write_file(dir.file("in"), contents);
  const struct {
    const char* name;
    std::int64_t input_end;  // what the crop says it may read up to
    std::int64_t size;       // what fstat says; -1 for a pipe
    bool seeks;
  } cases[] = {
      {"holds every byte", 10000, 10000, true},
      {"holds more", 9000, 10000, true},
      {"is cut short", 10001, 10000, false},
      {"says it is empty, as procfs does", 100, 0, false},
      {"is a pipe", 100, -1, false},
  };
  for (const auto& c : cases) {
    bytes_read = seeks = 0;
    claim_size(c.size);
    std::FILE* stream = file_calls.open(dir.file("in").c_str(), "rb");
    ByteSource source = make_byte_source(stream);
    allow_seeking(source, c.input_end);
    std::uint8_t first[10], later[10];
    read_bytes(source, first, 10);
    skip_bytes(source, 5000);
    read_bytes(source, later, 10);
    EXPECT_EQ(seeks, c.seeks ? 1 : 0) << c.name;
    EXPECT_EQ(bytes_read, c.seeks ? 20 : 5020) << c.name;
    EXPECT_EQ(source.position, 5020) << c.name;
    EXPECT_TRUE(std::equal(later, later + 10, contents.begin() + 5010)) << c.name;
    std::fclose(stream);
  }
}

TEST_F(Counting, PeekShowsTheBytesThatFollowWithoutUsingThemUp) {
  const ByteVector contents = numbered_bytes(1000);
  write_file(dir.file("in"), contents);
  std::FILE* stream = file_calls.open(dir.file("in").c_str(), "rb");
  ByteSource source = make_byte_source(stream);
  skip_bytes(source, 100);
  const auto ahead = peek_bytes(source, 50);
  ASSERT_EQ(ahead.size(), 900u);  // as much as the buffer could take
  EXPECT_EQ(ahead[0], contents[100]);
  EXPECT_EQ(source.position, 100);
  std::uint8_t bytes[20];
  skip_bytes(source, 10);
  read_bytes(source, bytes, 20);
  EXPECT_TRUE(std::equal(bytes, bytes + 20, contents.begin() + 110));
  EXPECT_EQ(peek_bytes(source, 2000).size(), 870u);  // all that is left
  EXPECT_THROW(skip_bytes(source, 871), const char*);
  std::fclose(stream);
}

// A 24-bit file 100 pixels wide of 1000 rows of 300 bytes, bottom row first.
constexpr std::int64_t kStride = 300;
ByteVector tall_file() {
  return make_bmp({.width = 100, .height = 1000, .bit_count = 24});
}

TEST_F(Counting, CropOfARegularFileReadsOnlyTheWindowsRows) {
  write_file(dir.file("in.bmp"), tall_file());
  testing::internal::CaptureStdout();
  // Image rows 500 .. 509 are stored rows 490 .. 499.
  EXPECT_TRUE(
      crop_bitmap(dir.file("in.bmp").c_str(), dir.file("out.bmp").c_str(), 10, 500, 20, 510));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bytes_read, 54 + 10 * kStride);
  // Past the rows before the window, and past those after it.
  EXPECT_EQ(seeks, 2);
  EXPECT_EQ(bytes_seeked, (490 + 500) * kStride);
}

TEST_F(Counting, CropOfAPipeOrAShortFileReadsEveryByte) {
  const ByteVector whole = tall_file();
  for (const bool pipe : {true, false}) {
    bytes_read = seeks = 0;
    ByteVector input = whole;
    if (pipe) {
      claim_size(-1);
    } else {
      input.resize(input.size() - 1);  // the last row is cut short
      file_calls.regular_file_size = platform.regular_file_size;
    }
    write_file(dir.file("in.bmp"), input);
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        crop_bitmap(dir.file("in.bmp").c_str(), dir.file("out.bmp").c_str(), 10, 500, 20, 510),
        pipe);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bytes_read, static_cast<std::int64_t>(input.size())) << (pipe ? "pipe" : "short");
    EXPECT_EQ(seeks, 0);
  }
}

TEST_F(Counting, FileThatShrankAfterItsSizeWasTakenFailsToRead) {
  // fstat said the whole file; since then it lost the rows from image row 200 up.
  const ByteVector whole = tall_file();
  write_file(dir.file("in.bmp"),
             ByteVector(whole.begin(), whole.begin() + 54 + 799 * kStride + 17));
  claim_size(static_cast<std::int64_t>(whole.size()));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(
      crop_bitmap(dir.file("in.bmp").c_str(), dir.file("out.bmp").c_str(), 10, 100, 20, 110));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            reading(dir.file("in.bmp")) + writing(dir.file("out.bmp")) + "Error reading file\n");
  // What was written stays: the header alone, as no window row arrived.
  EXPECT_EQ(std::filesystem::file_size(dir.file("out.bmp")), 54u);
}

TEST_F(Counting, FailedSeekIsAFailedRead) {
  write_file(dir.file("in.bmp"), tall_file());
  file_calls.seek_forward = [](std::FILE*, std::int64_t) { return -1; };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(
      crop_bitmap(dir.file("in.bmp").c_str(), dir.file("out.bmp").c_str(), 10, 500, 20, 510));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            reading(dir.file("in.bmp")) + writing(dir.file("out.bmp")) + "Error reading file\n");
  // The seek past the rows before the window failed: the header alone was written.
  EXPECT_EQ(std::filesystem::file_size(dir.file("out.bmp")), 54u);
}

TEST_F(Counting, FileThatShrinksBeforeTheLastSeekFailsToRead) {
  // The window is the first 10 stored rows. Once they have gone out, the file loses every row
  // after them; the crop's last step is a seek past those rows, which succeeds past the end.
  const ByteVector whole = tall_file();
  write_file(dir.file("in.bmp"), whole);
  static int size_calls;
  size_calls = 0;
  file_calls.regular_file_size = [](std::FILE*) -> std::int64_t {
    return ++size_calls == 1 ? 54 + 1000 * kStride : 54 + 10 * kStride;
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(
      crop_bitmap(dir.file("in.bmp").c_str(), dir.file("out.bmp").c_str(), 10, 990, 20, 1000));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            reading(dir.file("in.bmp")) + writing(dir.file("out.bmp")) + "Error reading file\n");
  // The window's rows went out before the seek: 10 rows of 10 pixels, 32 bytes each.
  EXPECT_EQ(std::filesystem::file_size(dir.file("out.bmp")), 54u + 10 * 32);
}

}  // namespace
