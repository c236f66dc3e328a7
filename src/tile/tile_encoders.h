// Tiles of pixels as files that viewers and pipelines take: PNG (through libpng), JPEG (through
// libjpeg-turbo) and BMP, which is always there. libpng and libjpeg-turbo are optional at build
// (TOLVANE_HAVE_PNG, TOLVANE_HAVE_JPEG): a build without one refuses its format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class TileFormat { kBmp, kPng, kJpeg };

// The format of a name given on the command line ("png", "jpeg" or "jpg", "bmp").
std::optional<TileFormat> tile_format_named(const std::string& name);

// The file name's extension without the dot, and the format's name, as a .dzi states it.
const char* tile_extension(TileFormat format);

// Whether this build can write the format; where not, why, in words for a message.
bool tile_format_built(TileFormat format);
std::string tile_format_missing(TileFormat format);

struct EncodeOptions {
  int compression = 2;           // PNG: zlib's level, 0 to 9
  int quality = 85;              // JPEG: 1 to 100
  std::uint32_t background = 0;  // 0xRRGGBB under the transparent pixels of a JPEG tile
};

// Pixels of a tile: width x height of `channels` bytes (3 for RGB, 4 for RGBA, straight
// alpha), rows one after another, top first.
struct TilePixels {
  const std::uint8_t* pixels;
  std::int64_t width, height;
  int channels;
};

// The tile's file in the format, its bytes into `file`; an empty text, or why it could not be
// made.
std::string encode_tile(TileFormat format, const EncodeOptions& options, const TilePixels& tile,
                        std::string& file);

// Whether every pixel of the tile is the same.
bool tile_is_one_colour(const TilePixels& tile);
