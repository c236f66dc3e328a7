// RLE8, RLE4 and RLE24 files, cropped as a process. Every output pixel is checked against the
// tests' own decoding of the stream (tests/support/bmp.cpp), and a few streams against
// pixels written out by hand, so that a misreading shared by both decoders shows too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "support/bmp.h"
#include "support/crop_check.h"
#include "support/run.h"

namespace {

struct Kind {
  const char* name;
  std::uint32_t compression;
  std::uint16_t bit_count;
  std::uint32_t info_size;  // RLE24 exists only in OS/2 2.x headers
  ByteVector table;
};

const Kind kKinds[] = {
    {"rle8", kBiRle8, 8, 40, make_palette(256)},
    {"rle4", kBiRle4, 4, 40, make_palette(16)},
    {"rle24", kBiRle24, 24, 64, {}},
};

// A value of each kind: an index, a byte of two nibbles, or a colour 0xRRGGBB.
std::uint32_t value(const Kind& kind, int i) {
  switch (kind.compression) {
    case kBiRle8:
      return static_cast<std::uint32_t>(i * 37 + 11) % 256;
    case kBiRle4:
      return static_cast<std::uint32_t>(((i * 5 + 1) % 16) << 4 | (i * 3 + 2) % 16);
    default:
      return static_cast<std::uint32_t>(i * 0x1F3B57 + 0x102030) & 0xFFFFFF;
  }
}

// n pixels for an absolute run: indices, nibbles or colours.
std::vector<std::uint32_t> pixels(const Kind& kind, int n, int seed) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t v = value(kind, seed + i);
    out.push_back(kind.compression == kBiRle4 ? v & 0x0F : v);
  }
  return out;
}

ByteVector rle_file(const Kind& kind, std::int32_t width, std::int32_t height,
                    const ByteVector& stream) {
  return make_bmp({.width = width,
                   .height = height,
                   .bit_count = kind.bit_count,
                   .compression = kind.compression,
                   .info_size = kind.info_size,
                   .table = kind.table,
                   .stream = stream});
}

struct Stream {
  const char* name;
  void (*write)(const Kind& kind, RleWriter& rle);  // the codes, for an image 13 x 7
};

const Stream kStreams[] = {
    {"encoded_runs",
     [](const Kind& k, RleWriter& rle) {
       for (int row = 0; row < 7; ++row)
         rle.run(5, value(k, row)).run(8, value(k, row + 9)).end_of_line();
       rle.end_of_bitmap();
     }},
    // Odd lengths take a pad byte (in RLE4, an odd count of nibbles may or may not).
    {"absolute_runs_with_and_without_padding",
     [](const Kind& k, RleWriter& rle) {
       for (int row = 0; row < 7; ++row) {
         rle.absolute(pixels(k, 3 + row % 2, row)).absolute(pixels(k, 6, row + 1));
         rle.run(13 - 9 - row % 2, value(k, row)).end_of_line();
       }
       rle.end_of_bitmap();
     }},
    // Runs that start in the second nibble of a byte, of even and odd lengths.
    {"runs_from_odd_columns",
     [](const Kind& k, RleWriter& rle) {
       for (int row = 0; row < 7; ++row) {
         rle.run(1, value(k, row)).run(4, value(k, row + 1)).run(3, value(k, row + 2));
         rle.absolute(pixels(k, 5, row)).end_of_line();
       }
       rle.end_of_bitmap();
     }},
    {"deltas_skip_pixels_and_rows",
     [](const Kind& k, RleWriter& rle) {
       rle.run(4, value(k, 1)).delta(3, 0).run(2, value(k, 2)).end_of_line();
       rle.delta(5, 2).run(3, value(k, 3)).end_of_line();
       rle.run(13, value(k, 4)).delta(0, 1).delta(2, 1).absolute(pixels(k, 4, 5));
       rle.end_of_bitmap();
     }},
    {"early_end_of_line_and_of_bitmap",
     [](const Kind& k, RleWriter& rle) {
       rle.run(2, value(k, 1)).end_of_line().end_of_line();
       rle.absolute(pixels(k, 3, 7)).end_of_line();
       rle.run(9, value(k, 2)).end_of_bitmap();
     }},
    // Pixels past the width are dropped, never wrapped into the next row.
    {"runs_past_the_row_end",
     [](const Kind& k, RleWriter& rle) {
       rle.run(200, value(k, 1)).end_of_line();
       rle.run(10, value(k, 2)).absolute(pixels(k, 9, 3)).run(5, value(k, 4)).end_of_line();
       rle.delta(12, 0).run(3, value(k, 5)).delta(7, 0).absolute(pixels(k, 3, 6)).end_of_line();
       rle.run(255, value(k, 7)).run(255, value(k, 8)).end_of_bitmap();
     }},
    // Decoding ends when the position passes the last row, with or without end of bitmap.
    {"delta_past_the_last_row",
     [](const Kind& k, RleWriter& rle) {
       rle.run(13, value(k, 1)).end_of_line().run(4, value(k, 2)).delta(0, 200);
     }},
    {"last_end_of_line_ends_it",
     [](const Kind& k, RleWriter& rle) {
       for (int row = 0; row < 7; ++row) rle.run(13, value(k, row)).end_of_line();
     }},
};

const Window kWindows[] = {{0, 0, 13, 7}, {3, 1, 10, 6}, {-2, -3, 16, 9}, {5, 2, 6, 3}};

using StreamCase = std::tuple<Kind, bool, Stream>;

class RleStream : public testing::TestWithParam<StreamCase> {};

TEST_P(RleStream, CropsToTheDecodedPixels) {
  const auto& [kind, top_down, stream] = GetParam();
  RleWriter rle{kind.compression};
  stream.write(kind, rle);
  const ByteVector input = rle_file(kind, 13, top_down ? -7 : 7, rle.bytes);
  for (const Window& window : kWindows) expect_crop_succeeds(input, window);
}

std::string stream_case_name(const testing::TestParamInfo<StreamCase>& test) {
  const auto& [kind, top_down, stream] = test.param;
  return std::string(kind.name) + (top_down ? "_top_down_" : "_") + stream.name;
}

INSTANTIATE_TEST_SUITE_P(Rle, RleStream,
                         testing::Combine(testing::ValuesIn(kKinds), testing::Bool(),
                                          testing::ValuesIn(kStreams)),
                         stream_case_name);

// Runs long enough that the decoder fills their kept pixels with one memset, in rows wide
// enough to hold them, from an even and an odd column.
TEST(RleLongRuns, CropToTheDecodedPixels) {
  for (const Kind& kind : kKinds) {
    RleWriter rle{kind.compression};
    for (int row = 0; row < 3; ++row) {
      rle.run(255, value(kind, row))
          .run(200, value(kind, row + 3))
          .absolute(pixels(kind, 145, row));
      rle.end_of_line();
    }
    const ByteVector input = rle_file(kind, 600, 3, rle.end_of_bitmap().bytes);
    expect_crop_succeeds(input, {0, 0, 600, 3});
    expect_crop_succeeds(input, {37, 1, 563, 3});
  }
}

// --- Pixels written out by hand ---

// The stored rows of a 5 x 3 image, bottom row first: "run 3, absolute 3 (the last one past
// the width), end of line; delta right 1 and up 1 row (row 1 stays zero); run 3; end of
// bitmap". As image rows, top first, the pixels are these.
TEST(RleByHand, RunsAbsoluteRunsAndADelta) {
  struct {
    const Kind& kind;
    std::uint32_t run1, literal[3], run2;
    std::vector<std::vector<std::uint64_t>> expected;
  } const cases[] = {
      {kKinds[0], 7, {1, 2, 3}, 9, {{0, 9, 9, 9, 0}, {0, 0, 0, 0, 0}, {7, 7, 7, 1, 2}}},
      {kKinds[1], 0x5A, {1, 2, 3}, 0x9C, {{0, 9, 12, 9, 0}, {0, 0, 0, 0, 0}, {5, 10, 5, 1, 2}}},
      // Colours as their bytes B, G, R read as one number: 0x112233 is stored 33 22 11.
      {kKinds[2],
       0x112233,
       {0xA1A2A3, 0xB1B2B3, 0xC1C2C3},
       0x445566,
       {{0, 0x665544, 0x665544, 0x665544, 0},
        {0, 0, 0, 0, 0},
        {0x332211, 0x332211, 0x332211, 0xA3A2A1, 0xB3B2B1}}},
  };
  for (const auto& c : cases) {
    RleWriter rle{c.kind.compression};
    rle.run(3, c.run1).absolute({c.literal[0], c.literal[1], c.literal[2]}).end_of_line();
    rle.delta(1, 1).run(3, c.run2).end_of_bitmap();
    TempDir dir;
    write_file(dir.file("in.bmp"), rle_file(c.kind, 5, 3, rle.bytes));
    const RunResult run =
        run_tolvane(crop_arguments(dir.file("in.bmp"), dir.file("out.bmp"), {0, 0, 5, 3}));
    ASSERT_EQ(run.status, 0) << c.kind.name;
    const BmpImage out = read_bmp(read_file(dir.file("out.bmp")));
    for (std::int64_t y = 0; y < 3; ++y) {
      for (std::int64_t x = 0; x < 5; ++x) {
        EXPECT_EQ(pixel_at(out, x, y),
                  c.expected[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)])
            << c.kind.name << " pixel " << x << "," << y;
      }
    }
  }
}

// --- Streams cut short ---

// A stream with every kind of code, for an image 13 x 7, cut after every byte. Until the
// cut, the crop writes the window rows whose stored rows the stream completed, then fails.
TEST(RleCutShort, AtEveryByteKeepsTheCompletedRows) {
  const Window window{-1, 1, 11, 9};
  for (const Kind& kind : kKinds) {
    RleWriter rle{kind.compression};
    rle.run(5, value(kind, 1)).absolute(pixels(kind, 5, 2)).end_of_line();
    rle.delta(2, 1).run(3, value(kind, 3)).absolute(pixels(kind, 4, 4)).end_of_line();
    rle.run(13, value(kind, 5)).end_of_line().run(13, value(kind, 6)).end_of_line();
    rle.run(7, value(kind, 7)).end_of_bitmap();
    const ByteVector whole = rle_file(kind, 13, 7, rle.bytes);
    const std::size_t stream_start = whole.size() - rle.bytes.size();

    TempDir dir;
    const std::string in = dir.file("in.bmp");
    const std::string out = dir.file("out.bmp");
    write_file(dir.file("whole.bmp"), whole);
    ASSERT_EQ(run_tolvane(crop_arguments(dir.file("whole.bmp"), dir.file("whole-out.bmp"), window))
                  .status,
              0);
    const ByteVector complete = read_file(dir.file("whole-out.bmp"));
    const std::size_t head = stream_start;  // the output's header and colour table
    const std::size_t stride = static_cast<std::size_t>(bmp_stride(12, kind.bit_count));

    for (std::size_t keep = stream_start; keep < whole.size(); ++keep) {
      const ByteVector cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
      write_file(in, cut);
      const RunResult run = run_tolvane(crop_arguments(in, out, window));
      const std::int64_t completed = rle_rows_completed(cut);
      ASSERT_GE(completed, 0) << kind.name << " cut at " << keep;
      EXPECT_EQ(run.output, reading(in) + writing(out) + "Error reading file\n")
          << kind.name << " cut at " << keep;
      EXPECT_EQ(run.status, 1);
      // Window rows y = 1 .. 8 of 7: two blank rows below the image come first, then stored
      // rows 0 .. 5 (image rows 6 .. 1) as the stream completes them.
      const std::int64_t rows = 2 + std::clamp<std::int64_t>(completed, 0, 6);
      const std::size_t length = head + static_cast<std::size_t>(rows) * stride;
      EXPECT_EQ(read_file(out), ByteVector(complete.begin(),
                                           complete.begin() + static_cast<std::ptrdiff_t>(length)))
          << kind.name << " cut at " << keep;
    }
  }
}

// --- Colour profiles after a stream ---

TEST(RleProfile, AfterTheStreamFollowsTheOutputRows) {
  const Kind& kind = kKinds[0];
  RleWriter rle{kind.compression};
  for (int row = 0; row < 7; ++row) rle.run(13, value(kind, row)).end_of_line();
  rle.end_of_bitmap();
  const ByteVector profile(120, 0x5C);
  ByteVector input = make_bmp({.bit_count = 8,
                               .compression = kBiRle8,
                               .info_size = 124,
                               .table = kind.table,
                               .stream = rle.bytes});
  const std::size_t stream_end = input.size();
  input.resize(stream_end + 10, 0xEE);  // a gap
  input.insert(input.end(), profile.begin(), profile.end());
  point_to_profile(input, kCsEmbedded, static_cast<std::int64_t>(stream_end + 10), 120);
  expect_crop_succeeds(input, {2, 1, 9, 6}, profile);

  // A stream that runs on past the profile's start, when biSizeImage says it ends before.
  ByteVector overrun = input;
  put_u32(overrun, kBiSizeImage, 10);
  point_to_profile(overrun, kCsEmbedded, static_cast<std::int64_t>(input.size()) - 150, 150);
  TempDir dir;
  write_file(dir.file("in.bmp"), overrun);
  RunResult run =
      run_tolvane(crop_arguments(dir.file("in.bmp"), dir.file("out.bmp"), {2, 1, 9, 6}));
  EXPECT_EQ(run.output,
            reading(dir.file("in.bmp")) + writing(dir.file("out.bmp")) + "Error reading file\n");
  EXPECT_EQ(run.status, 1);

  // A profile that starts inside the biSizeImage bytes of the stream.
  put_u32(overrun, kBiSizeImage, static_cast<std::uint32_t>(rle.bytes.size()));
  write_file(dir.file("in.bmp"), overrun);
  run = run_tolvane(crop_arguments(dir.file("in.bmp"), dir.file("out.bmp"), {2, 1, 9, 6}));
  EXPECT_EQ(run.output, reading(dir.file("in.bmp")) + "Unsupported BMP header\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
