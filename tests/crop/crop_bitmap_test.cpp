// The whole crop, run as a process on BMP files that the tests write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "support/bmp.h"
#include "support/crop_check.h"
#include "support/run.h"

namespace {

// --- Every depth, both row orders, windows inside and beyond the image ---

struct Depth {
  std::uint16_t bit_count;
  std::uint32_t compression;
  ByteVector table;
};

const ByteVector kMasks565 = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
const ByteVector kMasks888 = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};

const Depth kDepths[] = {
    {1, 0, make_palette(2)},  {2, 0, make_palette(4)},
    {4, 0, make_palette(16)}, {8, 0, make_palette(256)},
    {16, 3, kMasks565},       {24, 0, {}},
    {32, 3, kMasks888},       {64, 0, {}},
};

struct NamedWindow {
  const char* name;
  Window corners;
};

// For an image 13 pixels wide and 7 rows high. x1 = 3 puts the first pixel of 1-, 2- and
// 4-bit rows inside a byte.
const NamedWindow kWindows[] = {
    {"inside", {3, 2, 10, 6}},
    {"one_pixel", {5, 1, 6, 2}},
    {"whole_image", {0, 0, 13, 7}},
    {"beyond_left", {-3, 1, 4, 5}},
    {"beyond_right", {9, 1, 20, 5}},
    {"beyond_top", {3, -4, 7, 3}},
    {"beyond_bottom", {3, 4, 7, 12}},
    {"beyond_every_edge", {-5, -5, 18, 12}},
    {"wholly_left", {-10, 1, -2, 5}},
    {"wholly_right", {13, 0, 20, 7}},
    {"wholly_above", {0, -9, 13, -1}},
    {"wholly_below", {1, 7, 5, 9}},
    // Whole rows go out as they were read, pad bits cleared.
    {"full_width_strip", {0, 2, 13, 5}},
    {"full_width_beyond_top_and_bottom", {0, -2, 13, 9}},
};

using CropCase = std::tuple<Depth, bool, NamedWindow>;

class CropEveryDepth : public testing::TestWithParam<CropCase> {};

TEST_P(CropEveryDepth, GivesTheWindowBitForBit) {
  const auto& [depth, top_down, window] = GetParam();
  const BmpShape shape{.width = 13,
                       .height = top_down ? -7 : 7,
                       .bit_count = depth.bit_count,
                       .compression = depth.compression,
                       .table = depth.table,
                       .seed = depth.bit_count};
  expect_crop_succeeds(make_bmp(shape), window.corners);
}

std::string depth_case_name(const testing::TestParamInfo<CropCase>& test) {
  const auto& [depth, top_down, window] = test.param;
  return std::to_string(depth.bit_count) + "_bit_" + (top_down ? "top_down_" : "bottom_up_") +
         window.name;
}

INSTANTIATE_TEST_SUITE_P(Crop, CropEveryDepth,
                         testing::Combine(testing::ValuesIn(kDepths), testing::Bool(),
                                          testing::ValuesIn(kWindows)),
                         depth_case_name);

// --- Files of every shape that a crop can cut ---

struct CroppableFile {
  const char* name;
  BmpShape shape;
  Window corners;
};

const CroppableFile kCroppableFiles[] = {
    // 84 bytes more of info header and 256 colours: an extra block of 1108 bytes.
    {"v5_header_with_256_colours",
     {.width = 21, .height = 9, .bit_count = 8, .info_size = 124, .table = make_palette(256)},
     {3, 1, 17, 8}},
    {"row_wider_than_128_KiB", {.width = 50000, .height = 3, .bit_count = 24}, {1, 0, 49999, 2}},
    {"window_row_wider_than_128_KiB",
     {.width = 45000, .height = -2, .bit_count = 32},
     {-100, 0, 44000, 2}},
    {"size_image_zero",
     {.bit_count = 4, .table = make_palette(16), .size_image_zero = true},
     {1, 1, 6, 6}},
    {"os2_v2_header", {.bit_count = 24, .info_size = 64}, {1, 1, 6, 6}},
    {"v4_header_alpha_bitfields",
     {.bit_count = 32, .compression = 6, .info_size = 108, .table = {}},
     {2, 0, 9, 7}},
    {"cmyk", {.bit_count = 32, .compression = 11}, {2, 0, 9, 7}},
    {"height_zero",
     {.width = 5, .height = 0, .bit_count = 8, .table = make_palette(4)},
     {0, 0, 4, 3}},
    {"one_pixel_image",
     {.width = 1, .height = 1, .bit_count = 1, .table = make_palette(2)},
     {-1, -1, 2, 2}},
    // OS/2 1.x: 16-bit dimensions and 3-byte colours. A 1 x 1 1-bit file is 36 bytes.
    {"core_header_8_bit",
     {.bit_count = 8, .info_size = 12, .table = make_palette(256, 3)},
     {3, 1, 10, 6}},
    {"core_header_1_bit_beyond_every_edge",
     {.bit_count = 1, .info_size = 12, .table = make_palette(2, 3)},
     {-2, -1, 14, 9}},
    {"core_header_24_bit", {.bit_count = 24, .info_size = 12}, {1, 1, 6, 6}},
    {"core_header_one_pixel_in_36_bytes",
     {.width = 1, .height = 1, .bit_count = 1, .info_size = 12, .table = make_palette(2, 3)},
     {0, 0, 1, 1}},
    // Short OS/2 2.x headers: up to biBitCount, up to biCompression, up to biSizeImage, and
    // one that ends inside biXPelsPerMeter.
    {"short_os2_header_of_16_bytes",
     {.bit_count = 8, .info_size = 16, .table = make_palette(256)},
     {3, 1, 10, 6}},
    {"short_os2_header_of_20_bytes", {.bit_count = 4, .info_size = 20}, {-1, 2, 9, 8}},
    {"short_os2_header_of_24_bytes", {.bit_count = 24, .info_size = 24}, {1, 1, 6, 6}},
    {"short_os2_header_of_27_bytes", {.bit_count = 1, .info_size = 27}, {3, 0, 13, 7}},
    // 7 pixels from column 1 to the right edge take 28 bits, rounded up to the stride of 4
    // bytes: the same length as a whole row, though the row is not whole.
    {"nibbles_from_inside_the_first_byte_to_the_right_edge",
     {.width = 8, .height = 3, .bit_count = 4, .table = make_palette(16)},
     {1, 0, 9, 2}},
    // Output rows of 40016 bytes, 26 to a block, and input rows of 16: blank rows and copied
    // rows both fill whole output blocks, which go out before the next row is filled.
    {"window_rows_fill_output_blocks",
     {.width = 13, .height = 40, .bit_count = 8, .table = make_palette(256)},
     {-20000, -30, 20013, 75}},
};

class CropFile : public testing::TestWithParam<CroppableFile> {};

TEST_P(CropFile, GivesTheWindowBitForBit) {
  expect_crop_succeeds(make_bmp(GetParam().shape), GetParam().corners);
}

INSTANTIATE_TEST_SUITE_P(Crop, CropFile, testing::ValuesIn(kCroppableFiles), ByName());

// --- Colour profiles of BITMAPV5HEADER files ---

// 138 bytes of header, then 7 rows of 40 bytes.
constexpr std::int64_t kV5RowsEnd = 138 + 7 * 40;

ByteVector some_bytes(std::size_t count, std::uint8_t first) {
  ByteVector bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 13);
  return bytes;
}

// A 13 x 7 24-bit file with a BITMAPV5HEADER whose profile fields say a profile of
// profile_size bytes lies at file offset profile_at; `table` sits between the header and the
// rows and `after_rows` follows them.
ByteVector v5_file(std::uint32_t cs_type, std::int64_t profile_at, std::uint32_t profile_size,
                   const ByteVector& table = {}, const ByteVector& after_rows = {}) {
  ByteVector file = make_bmp({.bit_count = 24, .info_size = 124, .table = table});
  file.insert(file.end(), after_rows.begin(), after_rows.end());
  point_to_profile(file, cs_type, profile_at, profile_size);
  return file;
}

struct AfterRows {
  const char* name;
  std::uint32_t cs_type;
  std::size_t gap;  // bytes between the last row and the profile
  ByteVector profile;
};

const AfterRows kAfterRows[] = {
    {"embedded_right_after_rows", kCsEmbedded, 0, some_bytes(300, 1)},
    {"embedded_after_a_gap", kCsEmbedded, 37, some_bytes(300, 2)},
    {"linked_file_name", kCsLinked, 3, {'C', ':', '\\', 'p', '.', 'i', 'c', 'm', 0}},
};

class ProfileAfterRows : public testing::TestWithParam<AfterRows> {};

TEST_P(ProfileAfterRows, FollowsTheOutputRows) {
  const AfterRows& c = GetParam();
  ByteVector after_rows(c.gap, 0xEE);
  after_rows.insert(after_rows.end(), c.profile.begin(), c.profile.end());
  const ByteVector input = v5_file(c.cs_type, kV5RowsEnd + static_cast<std::int64_t>(c.gap),
                                   static_cast<std::uint32_t>(c.profile.size()), {}, after_rows);
  expect_crop_succeeds(input, {2, 1, 9, 6}, c.profile);
  expect_crop_succeeds(input, {-3, -2, 20, 3}, c.profile);
}

INSTANTIATE_TEST_SUITE_P(Crop, ProfileAfterRows, testing::ValuesIn(kAfterRows), ByName());

TEST(ColourProfile, InsideTheExtraBlockTravelsWithIt) {
  // The profile fills the 200 bytes between the info header and the rows.
  const ByteVector input = v5_file(kCsEmbedded, 138, 200, some_bytes(200, 3));
  expect_crop_succeeds(input, {2, 1, 9, 6});
}

TEST(ColourProfile, NoneIsCarriedWithoutAnEmbeddedOrLinkedOne) {
  // Profile fields that the colour space type, or a size of 0, says to ignore.
  const ByteVector after_rows = some_bytes(50, 4);
  expect_crop_succeeds(v5_file(kCsSrgb, kV5RowsEnd, 50, {}, after_rows), {2, 1, 9, 6});
  expect_crop_succeeds(v5_file(kCsEmbedded, kV5RowsEnd, 0, {}, after_rows), {2, 1, 9, 6});
}

struct ShortProfile {
  const char* name;
  std::int64_t profile_at;
  std::size_t stored;  // bytes present after the rows
};

const ShortProfile kShortProfiles[] = {
    {"profile_cut_short", kV5RowsEnd, 60},
    {"gap_cut_short", kV5RowsEnd + 50, 20},
};

class ProfileCutShort : public testing::TestWithParam<ShortProfile> {};

TEST_P(ProfileCutShort, FailsAfterTheRows) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const std::string out = dir.file("out.bmp");
  write_file(
      in, v5_file(kCsEmbedded, GetParam().profile_at, 100, {}, some_bytes(GetParam().stored, 5)));
  const RunResult run = run_tolvane(crop_arguments(in, out, {2, 1, 9, 6}));
  EXPECT_EQ(run.output, reading(in) + writing(out) + "Error reading file\n");
  EXPECT_EQ(run.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Crop, ProfileCutShort, testing::ValuesIn(kShortProfiles), ByName());

// --- Files the crop refuses, before the output path is touched ---

struct Refusal {
  const char* name;
  void (*mutate)(ByteVector&);
  Window corners;
  const char* message;
};

constexpr Window kSmall = {1, 1, 5, 5};

// Each mutates a plain 13 x 7 24-bit file of 54 + 7 * 40 bytes, or replaces it.
const Refusal kRefusals[] = {
    {"type_not_bm", [](ByteVector& b) { b[1] = 'A'; }, kSmall, "Not a BMP file"},
    {"type_checked_before_depth",
     [](ByteVector& b) {
       b[0] = 'X';
       put_u16(b, kBiBitCount, 0);
     },
     kSmall, "Not a BMP file"},
    // 12 is OS/2 1.x and 16 to 39 are short OS/2 2.x headers; nothing is shorter or between.
    {"info_header_of_11_bytes", [](ByteVector& b) { put_u32(b, kBiSize, 11); }, kSmall,
     "Unsupported BMP header"},
    {"info_header_of_13_bytes", [](ByteVector& b) { put_u32(b, kBiSize, 13); }, kSmall,
     "Unsupported BMP header"},
    {"info_header_of_15_bytes", [](ByteVector& b) { put_u32(b, kBiSize, 15); }, kSmall,
     "Unsupported BMP header"},
    // The first 18 bytes decide the header's length, before the rest of it is read.
    {"header_length_checked_before_the_rest_is_read",
     [](ByteVector& b) {
       put_u32(b, kBiSize, 13);
       b.resize(18);
     },
     kSmall, "Unsupported BMP header"},
    {"type_checked_in_a_file_of_18_bytes",
     [](ByteVector& b) {
       b[0] = 'X';
       b.resize(18);
     },
     kSmall, "Not a BMP file"},
    {"rows_inside_core_header",
     [](ByteVector& b) {
       put_u32(b, kBiSize, 12);
       put_u32(b, kBfOffBits, 25);
     },
     kSmall, "Unsupported BMP header"},
    {"rows_inside_info_header", [](ByteVector& b) { put_u32(b, kBiSize, 124); }, kSmall,
     "Unsupported BMP header"},
    {"rows_inside_header", [](ByteVector& b) { put_u32(b, kBfOffBits, 20); }, kSmall,
     "Unsupported BMP header"},
    {"extra_block_over_64_MiB", [](ByteVector& b) { put_u32(b, kBfOffBits, 54 + (64 << 20) + 1); },
     kSmall, "Unsupported BMP header"},
    {"header_checked_before_compression",
     [](ByteVector& b) {
       put_u32(b, kBiSize, 13);
       put_u32(b, kBiCompression, 1);
     },
     kSmall, "Unsupported BMP header"},
    // The streams are defined for one depth each.
    {"rle8_of_24_bit_pixels", [](ByteVector& b) { put_u32(b, kBiCompression, 1); }, kSmall,
     "Unsupported BMP compression"},
    {"rle4_of_8_bit_pixels",
     [](ByteVector& b) {
       put_u32(b, kBiCompression, 2);
       put_u16(b, kBiBitCount, 8);
     },
     kSmall, "Unsupported BMP compression"},
    {"rle4_of_24_bit_pixels", [](ByteVector& b) { put_u32(b, kBiCompression, 2); }, kSmall,
     "Unsupported BMP compression"},
    {"jpeg", [](ByteVector& b) { put_u32(b, kBiCompression, 4); }, kSmall,
     "Unsupported BMP compression"},
    {"png", [](ByteVector& b) { put_u32(b, kBiCompression, 5); }, kSmall,
     "Unsupported BMP compression"},
    {"cmyk_rle8", [](ByteVector& b) { put_u32(b, kBiCompression, 12); }, kSmall,
     "Unsupported BMP compression"},
    // In a 64-byte OS/2 2.x header, 3 is Huffman 1D and 4 is RLE24.
    {"os2_v2_huffman",
     [](ByteVector& b) {
       put_u32(b, kBiSize, 64);
       put_u32(b, kBfOffBits, 78);
       put_u32(b, kBiCompression, 3);
     },
     kSmall, "Unsupported BMP compression"},
    {"os2_v2_rle24_of_8_bit_pixels",
     [](ByteVector& b) {
       put_u32(b, kBiSize, 64);
       put_u32(b, kBfOffBits, 78);
       put_u32(b, kBiCompression, 4);
       put_u16(b, kBiBitCount, 8);
     },
     kSmall, "Unsupported BMP compression"},
    {"short_os2_v2_huffman",
     [](ByteVector& b) {
       put_u32(b, kBiSize, 20);
       put_u32(b, kBiCompression, 3);
     },
     kSmall, "Unsupported BMP compression"},
    {"short_os2_v2_alpha_bitfields",
     [](ByteVector& b) {
       put_u32(b, kBiSize, 36);
       put_u32(b, kBiCompression, 6);
     },
     kSmall, "Unsupported BMP compression"},
    {"compression_checked_before_depth",
     [](ByteVector& b) {
       put_u32(b, kBiCompression, 1);
       put_u16(b, kBiBitCount, 0);
     },
     kSmall, "Unsupported BMP compression"},
    {"depth_0", [](ByteVector& b) { put_u16(b, kBiBitCount, 0); }, kSmall,
     "Unsupported BMP bit depth"},
    {"depth_65", [](ByteVector& b) { put_u16(b, kBiBitCount, 65); }, kSmall,
     "Unsupported BMP bit depth"},
    {"depth_65535", [](ByteVector& b) { put_u16(b, kBiBitCount, 0xFFFF); }, kSmall,
     "Unsupported BMP bit depth"},
    {"width_0", [](ByteVector& b) { put_u32(b, kBiWidth, 0); }, kSmall, "Invalid BMP dimensions"},
    {"width_negative", [](ByteVector& b) { put_u32(b, kBiWidth, 0xFFFFFFF3); }, kSmall,
     "Invalid BMP dimensions"},
    {"height_minus_2_to_31", [](ByteVector& b) { put_u32(b, kBiHeight, 0x80000000); }, kSmall,
     "Invalid BMP dimensions"},
    {"row_over_2_to_31_bits", [](ByteVector& b) { put_u32(b, kBiWidth, 0x7FFFFFFF); }, kSmall,
     "Invalid BMP dimensions"},
    {"dimensions_checked_before_window",
     [](ByteVector& b) { put_u32(b, kBiWidth, 0); },
     {INT32_MIN, 0, INT32_MAX, 1},
     "Invalid BMP dimensions"},
    {"window_row_over_2_to_31_bits",
     [](ByteVector&) {},
     {INT32_MIN, 0, INT32_MAX, 1},
     "Window too large"},
    {"window_row_of_2_to_31_one_bit_pixels",
     [](ByteVector& b) { put_u16(b, kBiBitCount, 1); },
     {-1, 0, INT32_MAX, 1},
     "Window too large"},
    {"output_over_4_GiB", [](ByteVector&) {}, {0, 0, 100000, 20000}, "Window too large"},
    // A core header states width and height in 16 bits.
    {"core_header_window_wider_than_65535_pixels",
     [](ByteVector& b) { b = make_bmp({.info_size = 12}); },
     {0, 0, 65536, 1},
     "Window too large"},
    {"core_header_window_taller_than_65535_rows",
     [](ByteVector& b) { b = make_bmp({.info_size = 12}); },
     {-1, -1, 0, 65535},
     "Window too large"},
    // One 24-bit pixel a row is 4 bytes: 54 + 1073741811 * 4 is 2^32 + 2.
    {"output_just_over_4_GiB", [](ByteVector&) {}, {0, 0, 1, 1073741811}, "Window too large"},
    {"profile_over_64_MiB",
     [](ByteVector& b) { b = v5_file(kCsEmbedded, kV5RowsEnd, (64 << 20) + 1); }, kSmall,
     "Unsupported BMP header"},
    {"profile_overlaps_rows", [](ByteVector& b) { b = v5_file(kCsEmbedded, 300, 50); }, kSmall,
     "Unsupported BMP header"},
    {"profile_runs_past_extra_block",
     [](ByteVector& b) { b = v5_file(kCsEmbedded, 138, 201, some_bytes(200, 6)); }, kSmall,
     "Unsupported BMP header"},
    {"profile_checked_before_output_size",
     [](ByteVector& b) { b = v5_file(kCsLinked, 300, 50); },
     {0, 0, 100000, 20000},
     "Unsupported BMP header"},
    // 138 + 1073741789 rows of 4 bytes is 2^32 - 2, and the profile does not fit after them.
    {"output_with_profile_over_4_GiB",
     [](ByteVector& b) { b = v5_file(kCsEmbedded, kV5RowsEnd, 100, {}, some_bytes(100, 7)); },
     {0, 0, 1, 1073741789},
     "Window too large"},
    // The extra block is read before the output's size is looked at.
    {"short_extra_block_before_output_size",
     [](ByteVector& b) { put_u32(b, kBfOffBits, 54 + 5000); },
     {0, 0, 100000, 20000},
     "Error reading file"},
};

class RefusedFile : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedFile, SaysWhyAndCreatesNoOutput) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const std::string out = dir.file("out.bmp");
  ByteVector input = make_bmp({});
  GetParam().mutate(input);
  write_file(in, input);
  const RunResult run = run_tolvane(crop_arguments(in, out, GetParam().corners));
  EXPECT_EQ(run.output, reading(in) + GetParam().message + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(read_file(in), input);
}

INSTANTIATE_TEST_SUITE_P(Header, RefusedFile, testing::ValuesIn(kRefusals), ByName());

TEST(RefusedFile, LeavesAnExistingOutputAsItWas) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const std::string out = dir.file("out.bmp");
  ByteVector input = make_bmp({});
  put_u32(input, kBiCompression, 1);
  write_file(in, input);
  const ByteVector previous = {'k', 'e', 'e', 'p'};
  write_file(out, previous);
  const RunResult run = run_tolvane(crop_arguments(in, out, kSmall));
  EXPECT_EQ(run.output, reading(in) + "Unsupported BMP compression\n");
  EXPECT_EQ(read_file(out), previous);
}

// --- The output names the input ---

// Ways to name the input again as the output: links, and other spellings of its path, which
// differ between the platforms.
struct Spelling {
  const char* name;
  std::string (*output)(const TempDir& dir, const std::string& in);
};

const Spelling kSpellings[] = {
    {"same_path", [](const TempDir&, const std::string& in) { return in; }},
    {"hard_link",
     [](const TempDir& dir, const std::string& in) {
       std::filesystem::create_hard_link(path_from_utf8(in), path_from_utf8(dir.file("hard.bmp")));
       return dir.file("hard.bmp");
     }},
#ifdef _WIN32
    // Windows names a file whatever the case, with "." segments, and with / for \.
    {"upper_case", [](const TempDir& dir, const std::string&) { return dir.file("IN.BMP"); }},
    {"dot_backslash", [](const TempDir& dir, const std::string&) { return dir.file(".\\in.bmp"); }},
    {"forward_slashes",
     [](const TempDir&, const std::string& in) {
       std::string out = in;
       std::replace(out.begin(), out.end(), '\\', '/');
       return out;
     }},
#else
    {"symbolic_link",
     [](const TempDir& dir, const std::string& in) {
       std::filesystem::create_symlink(in, dir.file("link.bmp"));
       return dir.file("link.bmp");
     }},
    {"dot_segment", [](const TempDir& dir, const std::string&) { return dir.file("./in.bmp"); }},
    {"doubled_slash",
     [](const TempDir& dir, const std::string&) { return dir.file("") + "/in.bmp"; }},
#endif
};

class SameFile : public testing::TestWithParam<Spelling> {};

TEST_P(SameFile, IsRefusedAndTheInputKept) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const ByteVector input = make_bmp({});
  write_file(in, input);
  const std::string out = GetParam().output(dir, in);
  const RunResult run = run_tolvane(crop_arguments(in, out, kSmall));
  EXPECT_EQ(run.output, reading(in) + "Input and output are the same file\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(in), input);
}

INSTANTIATE_TEST_SUITE_P(Crop, SameFile, testing::ValuesIn(kSpellings), ByName());

// --- File names ---

TEST(FileNames, InAnyScriptOpenAndArePrintedAsTheyCame) {
  const ByteVector input = make_bmp({.bit_count = 8, .table = make_palette(256)});
  for (const std::string name : {"фото.bmp", "写真.bmp", "😀.bmp", "café au lait.bmp"}) {
    TempDir dir;
    const std::string in = dir.file(name);
    const std::string out = dir.file("crop " + name);
    write_file(in, input);
    const RunResult run = run_tolvane(crop_arguments(in, out, kSmall));
    EXPECT_EQ(run.output, reading(in) + writing(out)) << name;
    ASSERT_EQ(run.status, 0) << name;
    EXPECT_EQ(crop_faults(input, read_file(out), kSmall), std::vector<std::string>{}) << name;
  }
}

TEST(FileNames, LongerThanTheOld260CharacterLimitOpenInAndOut) {
  TempDir dir;
  const std::filesystem::path folder =
      path_from_utf8(dir.file(std::string(90, 'd'))) / std::string(90, 'e') / std::string(90, 'f');
  std::filesystem::create_directories(folder);
  const std::string in = utf8_of(folder / "in.bmp");
  const std::string out = utf8_of(folder / "out.bmp");
  ASSERT_GT(out.size(), 280u);
  const ByteVector input = make_bmp({});
  write_file(in, input);
  const RunResult run = run_tolvane(crop_arguments(in, out, kSmall));
  EXPECT_EQ(run.output, reading(in) + writing(out));
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(crop_faults(input, read_file(out), kSmall), std::vector<std::string>{});
}

TEST(SameFile, ComesAfterTheSizeCheck) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const ByteVector input = make_bmp({});
  write_file(in, input);
  const RunResult run = run_tolvane(crop_arguments(in, in, {0, 0, 100000, 20000}));
  EXPECT_EQ(run.output, reading(in) + "Window too large\n");
  EXPECT_EQ(read_file(in), input);
}

// --- Files that end early, and outputs that cannot be written ---

// A 13 x 7 8-bit file with a 256-colour palette: rows of 16 bytes from offset 1078, stored
// bottom row first, so stored row i is image row 6 - i.
struct Truncation {
  const char* name;
  Window corners;
  std::size_t keep;  // bytes of the file that remain
  int rows_written;  // -1: the output is never opened
};

constexpr std::size_t kRowsAt = 1078;
constexpr std::size_t kStride = 16;

const Truncation kTruncations[] = {
    {"file_header_cut_short", {0, 0, 13, 7}, 17, -1},
    {"header_cut_short", {0, 0, 13, 7}, 53, -1},
    {"extra_block_cut_short", {0, 0, 13, 7}, 54 + 500, -1},
    {"ends_before_window_rows", {0, 0, 13, 3}, kRowsAt + 2 * kStride + 5, 0},
    {"ends_inside_window_rows", {0, 2, 13, 7}, kRowsAt + 3 * kStride + 7, 3},
    {"ends_after_window_rows", {0, 4, 13, 7}, kRowsAt + 5 * kStride, 3},
};

class TruncatedFile : public testing::TestWithParam<Truncation> {};

TEST_P(TruncatedFile, FailsAndKeepsTheRowsWritten) {
  const Truncation& c = GetParam();
  TempDir dir;
  const std::string whole = dir.file("whole.bmp");
  const std::string in = dir.file("in.bmp");
  const std::string expected_out = dir.file("expected.bmp");
  const std::string out = dir.file("out.bmp");
  const ByteVector input = make_bmp({.bit_count = 8, .table = make_palette(256)});
  write_file(whole, input);
  write_file(in, ByteVector(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(c.keep)));
  ASSERT_EQ(run_tolvane(crop_arguments(whole, expected_out, c.corners)).status, 0);

  const RunResult run = run_tolvane(crop_arguments(in, out, c.corners));
  EXPECT_EQ(run.status, 1);
  if (c.rows_written < 0) {
    EXPECT_EQ(run.output, reading(in) + "Error reading file\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    return;
  }
  EXPECT_EQ(run.output, reading(in) + writing(out) + "Error reading file\n");
  const ByteVector complete = read_file(expected_out);
  const std::size_t written = kRowsAt + static_cast<std::size_t>(c.rows_written) * kStride;
  EXPECT_EQ(read_file(out),
            ByteVector(complete.begin(), complete.begin() + static_cast<std::ptrdiff_t>(written)));
}

INSTANTIATE_TEST_SUITE_P(Crop, TruncatedFile, testing::ValuesIn(kTruncations), ByName());

TEST(CropFailure, MissingInputIsTheOnlyLine) {
  TempDir dir;
  const RunResult run =
      run_tolvane(crop_arguments(dir.file("none.bmp"), dir.file("out.bmp"), kSmall));
  EXPECT_EQ(run.output, "Error opening file\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.bmp")));
}

struct OutputFailure {
  const char* name;
  std::int32_t width, height;  // of a 24-bit image, cropped whole
  const char* output;          // relative to the test's directory, or absolute
  const char* message;
};

const OutputFailure kOutputFailures[] = {
#ifndef _WIN32
    // The output is unbuffered: the header's write is the one that fails.
    {"full_disk_at_the_header", 20, 2, "/dev/full", "Error writing file"},
    {"full_disk_among_rows", 1000, 400, "/dev/full", "Error writing file"},
#endif
    {"missing_directory", 20, 2, "no/such/dir/out.bmp", "Error opening file"},
    {"output_is_a_directory", 20, 2, ".", "Error opening file"},
};

class UnwritableOutput : public testing::TestWithParam<OutputFailure> {};

TEST_P(UnwritableOutput, FailsAfterTheWritingLine) {
  const OutputFailure& c = GetParam();
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const std::string out = std::string(c.output).starts_with("/") ? c.output : dir.file(c.output);
  const ByteVector input = make_bmp({.width = c.width, .height = c.height});
  write_file(in, input);
  const RunResult run = run_tolvane(crop_arguments(in, out, {0, 0, c.width, c.height}));
  EXPECT_EQ(run.output, reading(in) + writing(out) + c.message + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(in), input);
}

INSTANTIATE_TEST_SUITE_P(Crop, UnwritableOutput, testing::ValuesIn(kOutputFailures), ByName());

// --- The output is standard output ---

// The image goes through byte for byte, and the lines go to standard error instead.
#ifndef _WIN32
TEST(StandardOutput, ThroughAPipeGetsTheImageAlone) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const ByteVector input = make_bmp({.bit_count = 8, .table = make_palette(256)});
  write_file(in, input);
  const RunResult run =
      run_tolvane(crop_arguments(in, "/dev/stdout", kSmall), {.expect_standard_error = true});
  EXPECT_EQ(run.errors, reading(in) + writing("/dev/stdout"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(crop_faults(input, ByteVector(run.output.begin(), run.output.end()), kSmall),
            std::vector<std::string>{});
}

// Standard output as a shell or a parent process hands it over. The image goes where the
// stream stands, after what was written to it before and before what follows.
enum class HandOver { kAppendedFile, kGroupOfCommands, kPipe, kSocket };

struct HandedOver {
  const char* name;
  HandOver kind;
};

const HandedOver kHandOvers[] = {
    {"file_opened_for_appending", HandOver::kAppendedFile},              // >> out.bin
    {"file_shared_by_a_group_of_commands", HandOver::kGroupOfCommands},  // { ...; } > out.bin
    {"pipe", HandOver::kPipe},
    {"socket", HandOver::kSocket},
};

ByteVector drain(int fd) {
  ByteVector bytes;
  std::uint8_t buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  return bytes;
}

class StandardOutputHandedOver : public testing::TestWithParam<HandedOver> {};

TEST_P(StandardOutputHandedOver, GetsTheImageWhereTheStreamStands) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const ByteVector input = make_bmp({.bit_count = 8, .table = make_palette(256)});
  write_file(in, input);
  const std::string file = dir.file("stdout.bin");
  const ByteVector head = {'H', 'E', 'A', 'D', '\n'};
  const ByteVector tail = {'T', 'A', 'I', 'L', '\n'};
  ByteVector before, after;
  int handed = -1, read_end = -1;
  int ends[2];
  switch (GetParam().kind) {
    case HandOver::kAppendedFile:
      before = {'O', 'L', 'D', '\n'};
      write_file(file, before);
      handed = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      break;
    case HandOver::kGroupOfCommands:
      before = head;
      after = tail;
      handed = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_EQ(write(handed, head.data(), head.size()), 5);
      break;
    case HandOver::kPipe:
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      read_end = ends[0];
      handed = ends[1];
      break;
    case HandOver::kSocket:
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      read_end = ends[0];
      handed = ends[1];
      break;
  }
  ASSERT_GE(handed, 0);
  // The crop is small enough to wait in a pipe's or a socket's buffer until it is read.
  const RunResult run = run_tolvane(crop_arguments(in, "/dev/stdout", kSmall),
                                    {.standard_output_fd = handed, .expect_standard_error = true});
  if (!after.empty()) {
    ASSERT_EQ(write(handed, after.data(), after.size()), 5);
  }
  close(handed);
  const ByteVector written = read_end >= 0 ? drain(read_end) : read_file(file);
  if (read_end >= 0) close(read_end);

  EXPECT_EQ(run.errors, reading(in) + writing("/dev/stdout"));
  ASSERT_EQ(run.status, 0);
  ASSERT_GE(written.size(), before.size() + after.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), written.begin())) << "what came before";
  EXPECT_TRUE(std::equal(after.rbegin(), after.rend(), written.rbegin())) << "what came after";
  const ByteVector image(written.begin() + static_cast<std::ptrdiff_t>(before.size()),
                         written.end() - static_cast<std::ptrdiff_t>(after.size()));
  EXPECT_EQ(crop_faults(input, image, kSmall), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Crop, StandardOutputHandedOver, testing::ValuesIn(kHandOvers), ByName());

TEST(StandardOutput, GetsNoLineOfAFailureEither) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  ByteVector input = make_bmp({});
  put_u32(input, kBiCompression, 5);
  write_file(in, input);
  const RunResult run =
      run_tolvane(crop_arguments(in, "/dev/stdout", kSmall), {.expect_standard_error = true});
  EXPECT_EQ(run.errors, reading(in) + "Unsupported BMP compression\n");
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.status, 1);
}
#endif

TEST(StandardOutput, RedirectedToAFileGetsTheImageAlone) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const std::string out = dir.file("out.bmp");
  const ByteVector input = make_bmp({});
  write_file(in, input);
  // As `tolvane in.bmp out.bmp ... > out.bmp`, and `tolvane in.bmp /dev/stdout ... > out.bmp`.
  std::vector<std::string> paths{out};
#ifndef _WIN32
  paths.push_back("/dev/stdout");
#endif
  for (const std::string& path : paths) {
    const RunResult run = run_tolvane(crop_arguments(in, path, kSmall),
                                      {.standard_output_file = out, .expect_standard_error = true});
    EXPECT_EQ(run.errors, reading(in) + writing(path));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(crop_faults(input, read_file(out), kSmall), std::vector<std::string>{}) << path;
  }
}

}  // namespace
