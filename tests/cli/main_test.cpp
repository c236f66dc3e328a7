// The front end as a process: argument count, coordinates, order, and exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/bmp.h"
#include "support/crop_check.h"
#include "support/run.h"

namespace {

// Both lines are compared with the whole output, so any extra line fails a test too.
const std::string kUsage = "Usage: tolvane input.bmp output.bmp x1 y1 x2 y2\n";
const std::string kOrder = "(x1,y1) has to be lower than (x2,y2)\n";

struct Case {
  const char* name;
  std::vector<std::string> coordinates;  // what follows the two paths
  std::string output;
};

// The input does not exist, so a run that got as far as the crop would say "Error opening
// file" instead: each of these stops in the front end.
const Case kRefused[] = {
    {"five_arguments", {"1", "2", "3"}, kUsage},
    {"no_coordinates", {}, kUsage},
    {"x1_no_number", {"abc", "0", "1", "1"}, kUsage},
    {"y1_no_number", {"0", "", "1", "1"}, kUsage},
    {"x2_no_number", {"0", "0", "-", "1"}, kUsage},
    {"y2_no_number", {"0", "0", "1", " x"}, kUsage},
    {"number_error_before_order_error", {"5", "5", "1", "+-1"}, kUsage},
    {"x1_equals_x2", {"3", "0", "3", "1"}, kOrder},
    {"y1_equals_y2", {"0", "3", "1", "3"}, kOrder},
    {"x_reversed", {"4", "0", "3", "1"}, kOrder},
    {"y_reversed_by_wrapping", {"0", "0", "1", "2147483648"}, kOrder},
};

class RefusedArguments : public testing::TestWithParam<Case> {};

// The y_reversed_by_wrapping row is an order error only after reading: 2147483648 becomes
// INT32_MIN, which is below y1 = 0. In number_error_before_order_error x1 = 5 is above x2 = 1 as
// well, so the usage line shows that all four numbers are read before their order is checked.
TEST_P(RefusedArguments, PrintOneLineAndExitWithOne) {
  TempDir dir;
  std::vector<std::string> arguments{dir.file("missing.bmp"), dir.file("out.bmp")};
  for (const auto& coordinate : GetParam().coordinates) arguments.push_back(coordinate);
  const RunResult run = run_tolvane(arguments);
  EXPECT_EQ(run.output, GetParam().output);
  // The refusal goes to standard output; the error stream stays empty.
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.status, 1);
  // A refused run must not leave even an empty output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.bmp")));
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedArguments, testing::ValuesIn(kRefused), ByName());

TEST(Arguments, NoArgumentsAtAllPrintUsage) {
  const RunResult run = run_tolvane({});
  EXPECT_EQ(run.output, kUsage);
  EXPECT_EQ(run.status, 1);
}

// Both runs cut the same window, and the second adds a word, an option-like argument and an empty
// one; equal files show that none of the three changes the crop.
TEST(Arguments, ArgumentsAfterTheSixthAreIgnored) {
  TempDir dir;
  write_file(dir.file("in.bmp"), make_bmp({}));
  const RunResult six = run_tolvane({dir.file("in.bmp"), dir.file("six.bmp"), "1", "1", "4", "4"});
  const RunResult more =
      run_tolvane({dir.file("in.bmp"), dir.file("more.bmp"), "1", "1", "4", "4", "junk", "-x", ""});
  EXPECT_EQ(six.status, 0);
  EXPECT_EQ(more.status, 0);
  EXPECT_EQ(read_file(dir.file("six.bmp")), read_file(dir.file("more.bmp")));
}

// Negative corners are in order, so the front end lets them through and the window keeps its full
// size.
TEST(Arguments, OrderedCornersBeyondTheImageReachTheCrop) {
  TempDir dir;
  write_file(dir.file("in.bmp"), make_bmp({}));
  const RunResult run =
      run_tolvane({dir.file("in.bmp"), dir.file("out.bmp"), "-5", "-5", "3", "3"});
  EXPECT_EQ(run.output, reading(dir.file("in.bmp")) + writing(dir.file("out.bmp")));
  EXPECT_EQ(run.status, 0);
  // 3 - (-5) = 8 columns: the width is the window's, not the part of it inside the image.
  EXPECT_EQ(get_i32(read_file(dir.file("out.bmp")), kBiWidth), 8);
}

TEST(Sample, CropsAsTheReadmeShows) {
  TempDir dir;
  const std::string out = dir.file("cropped.bmp");
  const Window window{16, 8, 80, 56};
  const RunResult run = run_tolvane(crop_arguments(SAMPLE_BMP, out, window));
  EXPECT_EQ(run.output, reading(SAMPLE_BMP) + writing(out));
  // Fatal, because the check below needs the output that a failed run may not have written.
  ASSERT_EQ(run.status, 0);
  // The window is 64 x 48 pixels; an empty list means that the checker found no fault.
  EXPECT_EQ(crop_faults(read_file(SAMPLE_BMP), read_file(out), window), std::vector<std::string>{});
}

}  // namespace
