// Files of every kind that the crop cuts, for the tests that run through all of them: plain
// rows at several depths in both row orders, RLE8, RLE4 and RLE24 streams, OS/2 headers, and a
// colour profile after the rows.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/bmp.h"

struct NamedFile {
  std::string name;
  ByteVector bytes;
};

// An RLE file of width x height pixels (height < 0 for top-down): each stored row a run, an
// absolute run and an end of line, with a delta on the way, then end of bitmap.
ByteVector rle_bmp(std::uint32_t compression, std::uint16_t bit_count, std::uint32_t info_size,
                   std::int32_t width, std::int32_t height);

// A 24-bit BITMAPV5HEADER file whose embedded colour profile of profile_size bytes follows the
// rows after a gap.
ByteVector bmp_with_profile_after_rows(std::int32_t width, std::int32_t height, std::size_t gap,
                                       std::uint32_t profile_size);

// One file of each kind, width x height pixels, each named for its kind.
std::vector<NamedFile> files_of_every_kind(std::int32_t width, std::int32_t height);

// Bit masks as a BITMAPINFOHEADER's table holds them.
ByteVector bit_masks(std::initializer_list<std::uint32_t> masks);

// Those and the kinds that only pixels tell apart: 2 bits, a colour table shorter than the
// indices, 16-bit and bit-field pixels of channels of other widths than 8 bits and of masks in
// pieces, alpha masks, 48 bits, CMYK, and a depth that defines no channels.
std::vector<NamedFile> files_of_every_pixel_kind(std::int32_t width, std::int32_t height);
