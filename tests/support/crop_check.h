// What a crop's output must be, checked with the tests' own BMP reader: the oracle of the
// crop tests and of the crop fuzzer.
#pragma once

#include <string>
#include <vector>

#include "crop/crop.h"
#include "support/bmp.h"

// Everything wrong with `output` as the crop of `input` to `window`, at most a few lines;
// empty when nothing is. The header and the bytes up to the rows are the input's but for the
// fields that state the window; pixels inside the image are the input's, bit for bit; pixels
// beyond it and pad bits are zero; the length is bfSize. A colour profile expected after the
// rows must follow them, with bV5ProfileData pointing to it.
std::vector<std::string> crop_faults(const ByteVector& input, const ByteVector& output,
                                     const Window& window, const ByteVector& trailing_profile = {});
