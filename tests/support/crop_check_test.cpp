// The tests' own judges: the chunked bit copy against the bit-at-a-time one, and the checker's
// whole-row comparison against its pixel-by-pixel one, which must agree on every crop and on
// every crop with one bit flipped.
#include "support/crop_check.h"

#include <gtest/gtest.h>

#include <random>

#include "support/bits.h"
#include "support/bmp.h"
#include "support/library.h"

namespace {

// The target starts as random bytes, so that bits written outside the range can show up as well as
// wrong ones inside it. The longest case ends at 15 + 96 = 111 of 192 bits, which leaves room
// behind it for such strays. Offsets up to 15 pair every position in a byte with every other, in
// the first byte and the second.
TEST(ChunkedCopyBits, MatchesTheBitAtATimeCopyForEveryOffsetAndLength) {
  std::mt19937 random(7);
  ByteVector src(24), before(24);
  for (auto& byte : src) byte = static_cast<std::uint8_t>(random());
  for (auto& byte : before) byte = static_cast<std::uint8_t>(random());
  for (int dst_bit = 0; dst_bit < 16; ++dst_bit) {
    for (int src_bit = 0; src_bit < 16; ++src_bit) {
      for (int bit_count = 0; bit_count <= 96; ++bit_count) {
        ByteVector expected = before, actual = before;
        reference_copy_bits(expected.data(), src.data(), dst_bit, src_bit, bit_count);
        chunked_copy_bits(actual.data(), src.data(), dst_bit, src_bit, bit_count);
        ASSERT_EQ(actual, expected) << dst_bit << " " << src_bit << " " << bit_count;
      }
    }
  }
}

// Files of every depth and both row orders, and a stream of each kind.
std::vector<ByteVector> files() {
  std::vector<ByteVector> all;
  for (const std::uint16_t bits : {1, 2, 4, 8, 16, 24, 32, 64}) {
    for (const std::int32_t height : {7, -7}) {
      all.push_back(make_bmp({.height = height,
                              .bit_count = bits,
                              .table = make_palette(bits <= 8 ? 1 << bits : 0),
                              .seed = bits}));
    }
  }
  for (const auto& [compression, bits, info_size] :
       {std::tuple{kBiRle8, 8, 40u}, {kBiRle4, 4, 40u}, {kBiRle24, 24, 64u}}) {
    RleWriter rle{compression};
    for (int row = 0; row < 7; ++row) {
      // Runs of 3 to 9 pixels and 3 absolute ones cover 6 to 12 of the 13 columns, so each row's
      // codes stop short of the right edge.
      rle.run(3 + row, 0x31A2B3u * static_cast<std::uint32_t>(row + 1)).absolute({5, 6, 7});
      rle.end_of_line();
    }
    all.push_back(
        make_bmp({.bit_count = static_cast<std::uint16_t>(bits),
                  .compression = compression,
                  .info_size = info_size,
                  .table = make_palette(bits <= 8 ? 1 << bits : 0),
                  .stream = rle.bytes.size() ? rle.end_of_bitmap().bytes : ByteVector{}}));
  }
  return all;
}

// Half-open windows on the 13 x 7 image: inside it, a single pixel, the whole, over one edge, over
// all four, and {-10, 1, -2, 5}, which misses it altogether and must come out as zero pixels.
const Window kWindows[] = {{3, 2, 10, 6}, {5, 1, 6, 2},     {0, 0, 13, 7},   {-3, 1, 4, 5},
                           {9, 1, 20, 5}, {-5, -5, 18, 12}, {-10, 1, -2, 5}, {0, 2, 13, 5},
                           {1, 0, 13, 7}, {7, -3, 13, 2}};

TEST(CropFaults, WholeRowsAndPixelByPixelGiveTheSameVerdicts) {
  std::mt19937 random(11);
  int crops = 0, flips = 0;
  for (const ByteVector& input : files()) {
    for (const Window& w : kWindows) {
      std::vector<int> statuses;
      const ByteVector output =
          crop_into_sinks(input, {{w.x1, w.y1, w.x2, w.y2}}, &statuses)[0].bytes;
      ASSERT_EQ(statuses[0], TOLVANE_OK);
      ++crops;
      // The untouched crop must pass first, or a fault found after a flip would say nothing about
      // the flip.
      ASSERT_EQ(crop_faults(input, output, w), std::vector<std::string>{});
      ASSERT_EQ(crop_faults(input, output, w, {}, RowComparison::kPixelByPixel),
                std::vector<std::string>{});
      // Single bits flipped anywhere: in the header, the colour table, a pixel or a pad bit.
      for (int n = 0; n < 8; ++n) {
        ByteVector flipped = output;
        const auto bit = static_cast<std::size_t>(random() % (flipped.size() * 8));
        // Bit 0 is the top bit of byte 0; bit 10 is 0x20 in byte 1.
        flipped[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        const bool whole_rows = !crop_faults(input, flipped, w).empty();
        const bool pixel_by_pixel =
            !crop_faults(input, flipped, w, {}, RowComparison::kPixelByPixel).empty();
        EXPECT_EQ(whole_rows, pixel_by_pixel) << "bit " << bit;
        // Agreement alone would not do, since both comparisons could miss the same bit.
        EXPECT_TRUE(whole_rows) << "bit " << bit << " flipped and not seen";
        ++flips;
      }
    }
  }
  // 19 files times 10 windows make 190 crops, and 8 flips of each make 1520, so a shortened list
  // fails here instead of quietly testing less.
  EXPECT_GE(crops, 190);
  EXPECT_GE(flips, 1500);
}

}  // namespace
