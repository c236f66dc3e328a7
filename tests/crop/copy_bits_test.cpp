// copy_bits against worked examples and against a bit-at-a-time reference.
#include <gtest/gtest.h>

#include <random>

#include "crop/crop.h"
#include "support/bits.h"
#include "support/run.h"

using namespace tolvane;

namespace {

struct Example {
  const char* name;
  std::int32_t dst_bit, src_bit, bit_count;
  ByteVector src, dst_before, dst_after;
};

// Each source and destination is exactly as long as copy_bits may touch, so that a sanitizer
// build catches any byte read or written beyond its footprint.
const Example kExamples[] = {
    {"three_bits_inside_one_byte", 2, 5, 3, {0x07, 0x00}, {0x00}, {0x38}},
    {"three_bits_keep_the_rest", 2, 5, 3, {0x00, 0x00}, {0xFF}, {0xC7}},
    // Fills offsets 3..7 exactly, so byte 1 is the end byte: read and written back unchanged.
    {"fills_rest_of_first_byte", 3, 3, 5, {0x1F, 0x00, 0x00}, {0xAA, 0x55}, {0xBF, 0x55}},
    {"ends_on_byte_boundary",
     0,
     4,
     16,
     {0x12, 0x34, 0x56, 0x78},
     {0x00, 0x00, 0xA5},
     {0x23, 0x45, 0xA5}},
    // dst offset 6 > src offset 1: the source start moves back to byte 0.
    {"source_start_moved_back", 6, 9, 4, {0x00, 0x78, 0x00}, {0x00, 0x00}, {0x03, 0xC0}},
    {"source_start_moved_back_ones", 6, 9, 4, {0xFF, 0x00, 0xFF}, {0xFF, 0xFF}, {0xFC, 0x3F}},
    {"one_bit_pixels_into_zeros", 0, 3, 10, {0xB6, 0xCA, 0xF0}, {0x00, 0x00}, {0xB6, 0x40}},
    {"one_bit_pixels_into_ones", 0, 3, 10, {0xB6, 0xCA, 0xF0}, {0xFF, 0xFF}, {0xB6, 0x7F}},
    {"zero_bits_change_nothing", 3, 5, 0, {0xFF, 0xFF}, {0x5A}, {0x5A}},
};

class CopyBitsExample : public testing::TestWithParam<Example> {};

TEST_P(CopyBitsExample, GivesTheWorkedResult) {
  const Example& example = GetParam();
  ByteVector dst = example.dst_before;
  copy_bits(dst.data(), example.src.data(), example.dst_bit, example.src_bit, example.bit_count);
  EXPECT_EQ(dst, example.dst_after);
}

INSTANTIATE_TEST_SUITE_P(Examples, CopyBitsExample, testing::ValuesIn(kExamples), ByName());

TEST(CopyBits, WholeBytesOf24BitPixels) {
  // Three 24-bit pixels from x = 2: source bytes 6..14 land in destination bytes 0..8.
  ByteVector src(17);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(0x10 + i);
  ByteVector dst(10, 0xEE);
  copy_bits(dst.data(), src.data(), 0, 48, 72);
  const ByteVector expected = {0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0xEE};
  EXPECT_EQ(dst, expected);
}

TEST(CopyBits, MatchesBitByBitReferenceForEveryOffsetAndLength) {
  // Positions cover every pair of in-byte offsets, with room before the source for the case
  // that reads the byte before; guard bytes around the destination prove nothing else changes.
  constexpr int kGuard = 8;
  std::mt19937 random(2024);
  int failures = 0;
  for (std::int32_t dst_bit = 0; dst_bit < 16; ++dst_bit) {
    for (std::int32_t src_bit = 8; src_bit < 24; ++src_bit) {
      for (std::int32_t bit_count = 0; bit_count <= 96; ++bit_count) {
        ByteVector src(static_cast<std::size_t>((src_bit + bit_count) / 8 + 2));
        ByteVector dst(static_cast<std::size_t>(kGuard + (dst_bit + bit_count) / 8 + 1 + kGuard));
        for (auto& byte : src) byte = static_cast<std::uint8_t>(random());
        for (auto& byte : dst) byte = static_cast<std::uint8_t>(random());
        ByteVector expected = dst;
        reference_copy_bits(expected.data(), src.data(), kGuard * 8 + dst_bit, src_bit, bit_count);
        copy_bits(dst.data() + kGuard, src.data(), dst_bit, src_bit, bit_count);
        if (dst != expected && ++failures <= 5) {
          ADD_FAILURE() << "dst_bit " << dst_bit << " src_bit " << src_bit << " bit_count "
                        << bit_count;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
