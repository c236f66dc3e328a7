// The crop in this process, with one of its file calls made to fail: the failures that a
// real file system gives too rarely to test with.
#include "crop/file_calls.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "crop/crop.h"
#include "support/bmp.h"
#include "support/crop_check.h"
#include "support/file_calls_fixture.h"
#include "support/run.h"

namespace {

// The output stream, as the fake calls below see it opened.
std::FILE* output_stream = nullptr;

std::FILE* open_noting_the_output(const char* path, const char* mode) {
  std::FILE* stream = std::fopen(path, mode);
  if (std::string(mode) == "wb") output_stream = stream;
  return stream;
}

// Closes the stream, but reports for the output what NFS may report for a write that failed.
int close_failing_for_the_output(std::FILE* stream) {
  const int closed = std::fclose(stream);
  return stream == output_stream ? EOF : closed;
}

int close_failing_for_the_input(std::FILE* stream) {
  const int closed = std::fclose(stream);
  return stream == output_stream ? closed : EOF;
}

TEST_F(FileCallsTest, FailedCloseOfTheOutputIsAFailedWrite) {
  const std::string in = dir.file("in.bmp");
  const std::string out = dir.file("out.bmp");
  const ByteVector input = make_bmp({});
  write_file(in, input);
  file_calls.open = open_noting_the_output;
  file_calls.close = close_failing_for_the_output;

  testing::internal::CaptureStdout();
  const bool cropped = crop_bitmap(in.c_str(), out.c_str(), 1, 1, 5, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            reading(in) + writing(out) + "Error writing file\n");
  EXPECT_FALSE(cropped);
  // Everything was written before the close: the file is whole, but the crop cannot know.
  EXPECT_EQ(crop_faults(input, read_file(out), {1, 1, 5, 5}), std::vector<std::string>{});
}

TEST_F(FileCallsTest, FailedCloseOfTheInputChangesNothing) {
  const std::string in = dir.file("in.bmp");
  const std::string out = dir.file("out.bmp");
  write_file(in, make_bmp({}));
  file_calls.open = open_noting_the_output;
  file_calls.close = close_failing_for_the_input;

  testing::internal::CaptureStdout();
  EXPECT_TRUE(crop_bitmap(in.c_str(), out.c_str(), 1, 1, 5, 5));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), reading(in) + writing(out));
}

}  // namespace
