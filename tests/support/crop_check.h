// What a crop's output must be, checked with the tests' own BMP reader: the oracle of the
// crop tests and of the crop fuzzer.
#pragma once

#include <string>
#include <vector>

#include "crop/crop.h"
#include "support/bmp.h"

// The engine's window, as the tests name it.
using tolvane::Window;

// How crop_faults judges the rows: each whole row against the row it expects, going pixel by
// pixel only to say what is wrong with a row that differs; or every pixel and pad bit of every
// row, one at a time, which is slow and plain and must always give the same verdict.
enum class RowComparison { kWholeRows, kPixelByPixel };

// Everything wrong with `output` as the crop of `input` to `window`, at most a few lines;
// empty when nothing is. The header and the bytes up to the rows are the input's but for the
// fields that state the window; pixels inside the image are the input's, bit for bit; pixels
// beyond it and pad bits are zero; the length is bfSize. A colour profile expected after the
// rows must follow them, with bV5ProfileData pointing to it.
std::vector<std::string> crop_faults(const ByteVector& input, const ByteVector& output,
                                     const Window& window, const ByteVector& trailing_profile = {},
                                     RowComparison comparison = RowComparison::kWholeRows);
