// The stride rule, and the header record in each of its lengths.
#include <gtest/gtest.h>

#include <random>

#include "crop/crop.h"

using namespace tolvane;

namespace {

TEST(RowBytes, RoundsBitsUpToWholeWords) {
  const struct {
    std::int32_t bits, bytes;
  } cases[] = {{0, 0},
               {1, 4},
               {31, 4},
               {32, 4},
               {33, 8},
               {120, 16},
               {72, 12},
               {64, 8},
               {INT32_MAX, 1 << 28},
               {INT32_MAX - 31, (1 << 28) - 4}};
  for (const auto& c : cases) EXPECT_EQ(row_bytes(c.bits), c.bytes) << c.bits << " bits";
}

// Every length of info header that the crop reads: OS/2 1.x, short OS/2 2.x headers that end
// after biBitCount, inside biCompression, after it, inside and after biSizeImage, and the
// 40-byte and longer ones.
constexpr std::uint32_t kHeaderLengths[] = {12, 16, 18, 20, 24, 27, 39, 40, 64, 124};

TEST(BitmapHeader, EncodesEveryByteItDecodes) {
  std::mt19937 random(7);
  for (const std::uint32_t length : kHeaderLengths) {
    for (int round = 0; round < 20; ++round) {
      HeaderBytes bytes;
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
      bytes[14] = static_cast<std::uint8_t>(length);
      bytes[15] = bytes[16] = bytes[17] = 0;
      HeaderBytes encoded = bytes;
      encode_header(decode_header(bytes), encoded);
      EXPECT_EQ(encoded, bytes) << "biSize " << length;
    }
  }
}

TEST(BitmapHeader, ChangesOnlyTheBytesOfFieldsTheHeaderHolds) {
  // Past a short header's end, the bytes are pixel data or the colour table; they stay.
  for (const std::uint32_t length : kHeaderLengths) {
    HeaderBytes bytes{};
    bytes[14] = static_cast<std::uint8_t>(length);
    BitmapHeader header = decode_header(bytes);
    header.biWidth = header.biHeight = 0x0101;
    header.biBitCount = header.biPlanes = 0x0101;
    header.biCompression = header.biSizeImage = header.biClrUsed = header.biClrImportant =
        0x01010101;
    header.biXPelsPerMeter = header.biYPelsPerMeter = 0x01010101;
    HeaderBytes encoded = bytes;
    encode_header(header, encoded);
    // Where the last field that the header holds in full ends: fields end at these offsets.
    std::size_t held_end = 26;  // bcBitCount, in a core header
    if (length != 12) {
      for (const std::size_t field_end : {30, 34, 38, 42, 46, 50, 54}) {
        if (field_end <= static_cast<std::size_t>(fixed_header_size(length))) held_end = field_end;
      }
    }
    for (std::size_t at = held_end; at < encoded.size(); ++at) {
      EXPECT_EQ(encoded[at], 0) << "biSize " << length << ", byte " << at;
    }
    EXPECT_EQ(encoded[held_end - 1], 0x01) << "biSize " << length;
  }
}

TEST(BitmapHeader, DecodesACoreHeadersUnsignedSixteenBitFields) {
  HeaderBytes bytes{};
  bytes[14] = 12;                      // biSize: BITMAPCOREHEADER
  bytes[18] = 0xFF, bytes[19] = 0xFF;  // bcWidth 65535
  bytes[20] = 0x00, bytes[21] = 0x80;  // bcHeight 32768: unsigned, so never top-down
  bytes[22] = 1;                       // bcPlanes
  bytes[24] = 8;                       // bcBitCount
  bytes[30] = 1;                       // a pixel, not biCompression
  const BitmapHeader header = decode_header(bytes);
  EXPECT_EQ(header.biWidth, 65535);
  EXPECT_EQ(header.biHeight, 32768);
  EXPECT_EQ(header.biPlanes, 1);
  EXPECT_EQ(header.biBitCount, 8);
  EXPECT_EQ(header.biCompression, 0u);
  EXPECT_EQ(fixed_header_size(12), 26);
}

TEST(BitmapHeader, DecodesFieldsPastAShortHeadersEndAsZero) {
  HeaderBytes bytes{};
  bytes[14] = 22;    // biSize: biCompression held, biSizeImage not
  bytes[28] = 8;     // biBitCount
  bytes[30] = 1;     // biCompression: RLE8
  bytes[34] = 0x44;  // the first two bytes of biSizeImage
  bytes[35] = 0x33;
  const BitmapHeader header = decode_header(bytes);
  EXPECT_EQ(header.biCompression, 1u);
  EXPECT_EQ(header.biSizeImage, 0u);
  EXPECT_EQ(fixed_header_size(22), 36);
}

TEST(BitmapHeader, DecodesFieldsLittleEndianAtTheirOffsets) {
  HeaderBytes bytes{};
  bytes[0] = 'B';
  bytes[1] = 'M';
  bytes[10] = 0x36;  // bfOffBits 54
  bytes[14] = 40;    // biSize
  bytes[18] = 0xFB;  // biWidth -5, two's complement
  bytes[19] = bytes[20] = bytes[21] = 0xFF;
  bytes[28] = 24;    // biBitCount
  bytes[34] = 0x01;  // biSizeImage 0x04030201
  bytes[35] = 0x02;
  bytes[36] = 0x03;
  bytes[37] = 0x04;
  const BitmapHeader header = decode_header(bytes);
  EXPECT_EQ(header.bfType, 0x4D42);
  EXPECT_EQ(header.bfOffBits, 54u);
  EXPECT_EQ(header.biWidth, -5);
  EXPECT_EQ(header.biBitCount, 24);
  EXPECT_EQ(header.biSizeImage, 0x04030201u);
}

}  // namespace
