// A regular file is read only where the window's rows are; a FIFO is read from start to end.
// Whatever the file, cut short anywhere or not, the two must give the same lines, the same
// exit status and the same output bytes: the fast path changes nothing a caller can see.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/bmp.h"
#include "support/run.h"

namespace {

struct Outcome {
  std::string lines;
  int status;
  bool output_exists;
  ByteVector output;
};

// Crops `input` in `folder`, from a regular file or through a FIFO, into folder/out.bmp.
Outcome crop_in(const std::filesystem::path& folder, const ByteVector& input, const Window& w,
                bool fifo) {
  std::filesystem::create_directories(folder);
  const std::string in = (folder / "in.bmp").string();
  const std::string out = (folder / "out.bmp").string();
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  std::thread feeder;
  if (fifo) {
    if (mkfifo(in.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    feeder = feed_fifo(in, input, input.size() + 1);
  } else {
    write_file(in, input);
  }
  const RunResult run = run_tolvane(crop_arguments(in, out, w));
  if (feeder.joinable()) feeder.join();
  const bool exists = std::filesystem::exists(out);
  return {run.output, run.status, exists, exists ? read_file(out) : ByteVector{}};
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Fails the test unless the two reads of `input` come out the same.
void expect_same_outcome(const ByteVector& input, const Window& w, const std::string& what) {
  TempDir dir;
  const std::filesystem::path file_folder = dir.file("file");
  const std::filesystem::path fifo_folder = dir.file("fifo");
  const Outcome file = crop_in(file_folder, input, w, false);
  const Outcome fifo = crop_in(fifo_folder, input, w, true);
  EXPECT_EQ(replace_all(file.lines, file_folder.string(), fifo_folder.string()), fifo.lines)
      << what;
  EXPECT_EQ(file.status, fifo.status) << what;
  EXPECT_EQ(file.output_exists, fifo.output_exists) << what;
  EXPECT_TRUE(file.output == fifo.output) << what << ": the outputs differ";
}

const Window kWindows[] = {
    {3, 2, 10, 6},   {5, 1, 6, 2},  {0, 0, 13, 7},    {-3, 1, 4, 5},   {9, 1, 20, 5},
    {3, -4, 7, 3},   {3, 4, 7, 12}, {-5, -5, 18, 12}, {-10, 1, -2, 5}, {13, 0, 20, 7},
    {0, -9, 13, -1}, {1, 7, 5, 9},  {0, 2, 13, 5},    {0, -2, 13, 9},
};

struct Input {
  const char* name;
  ByteVector bytes;
  bool every_window;  // crop the whole file in every window, as well as cut short in one
};

ByteVector with_trailing_profile() {
  // A BITMAPV5HEADER file of 7 rows of 40 bytes, a gap of 37 bytes and a 300-byte profile.
  ByteVector file = make_bmp({.bit_count = 24, .info_size = 124});
  const std::size_t profile_at = file.size() + 37;
  file.resize(profile_at + 300, 0x3C);
  point_to_profile(file, kCsEmbedded, static_cast<std::int64_t>(profile_at), 300);
  return file;
}

ByteVector rle8_file() {
  RleWriter rle{kBiRle8};
  for (int row = 0; row < 7; ++row) rle.run(6, 10u + row).absolute({1, 2, 3, 4, 5}).end_of_line();
  rle.end_of_bitmap();
  return make_bmp(
      {.bit_count = 8, .compression = kBiRle8, .table = make_palette(256), .stream = rle.bytes});
}

std::vector<Input> inputs() {
  std::vector<Input> all;
  const struct {
    std::uint16_t bits;
    std::uint32_t compression;
    int colours;
  } depths[] = {{1, 0, 2},  {2, 0, 4},  {4, 0, 16}, {8, 0, 256},
                {16, 0, 0}, {24, 0, 0}, {32, 0, 0}, {64, 0, 0}};
  for (const auto& d : depths) {
    for (const bool top_down : {false, true}) {
      all.push_back({"",
                     make_bmp({.height = top_down ? -7 : 7,
                               .bit_count = d.bits,
                               .table = make_palette(d.colours),
                               .seed = d.bits}),
                     true});
    }
  }
  all.push_back({"trailing_profile", with_trailing_profile(), true});
  all.push_back({"rle8", rle8_file(), false});
  all.push_back({"core_header",
                 make_bmp({.bit_count = 4, .info_size = 12, .table = make_palette(16, 3)}), false});
  return all;
}

class SeekingChangesNothing : public testing::TestWithParam<std::size_t> {
 protected:
  // The feeder may find the tool gone before the FIFO is drained.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

TEST_P(SeekingChangesNothing, ForAWholeFileOrOneCutShortAnywhere) {
  const Input input = inputs()[GetParam()];
  if (input.every_window) {
    for (const Window& w : kWindows) {
      expect_same_outcome(input.bytes, w,
                          "whole, window " + std::to_string(w.x1) + "," + std::to_string(w.y1) +
                              "," + std::to_string(w.x2) + "," + std::to_string(w.y2));
    }
  }
  // Cut short at every length, in a window with stored rows before, in and after it.
  for (std::size_t keep = 0; keep < input.bytes.size(); ++keep) {
    expect_same_outcome(
        ByteVector(input.bytes.begin(), input.bytes.begin() + static_cast<std::ptrdiff_t>(keep)),
        {3, 2, 10, 6}, "cut to " + std::to_string(keep) + " bytes");
  }
}

std::string input_name(const testing::TestParamInfo<std::size_t>& test) {
  const Input input = inputs()[test.param];
  if (*input.name != '\0') return input.name;
  const BmpImage image = read_bmp(input.bytes, {0, 0, 0, 0});
  return std::to_string(image.bit_count) + "_bit_" + (image.top_down ? "top_down" : "bottom_up");
}

INSTANTIATE_TEST_SUITE_P(Inputs, SeekingChangesNothing, testing::Range<std::size_t>(0, 19),
                         input_name);

}  // namespace
