// Tile pyramids, as zoomable viewers take them: the levels of an image, each half the size of
// the one above (rounded up), down to one pixel (Deep Zoom) or to one tile (XYZ); the tiles of
// each level; and the levels built from the full image's rows as a pass hands them on, in
// whichever order the file stores them, each level's row the 2 x 2 mean of two of the level
// above, so that no level is ever held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

enum class PyramidLayout {
  kDeepZoom,  // NAME_files/LEVEL/COL_ROW: tiles of tile_size inside, overlap on each side
  kXyz,       // NAME/Z/X/Y: tiles of 256 x 256, the image at the top-left, the rest padded
};

struct PyramidShape {
  PyramidLayout layout = PyramidLayout::kDeepZoom;
  std::int64_t tile_size = 254;
  std::int64_t overlap = 1;
};

// One level: its number (0 the smallest), its size, and its tiles across and down.
struct PyramidLevel {
  int index;
  std::int64_t width, height;
  std::int64_t columns, rows;
};

// The levels of an image of width x height pixels, from level 0 up to the full image: for Deep
// Zoom, levels down to 1 x 1; for XYZ, down to the first whose image fits one tile.
std::vector<PyramidLevel> pyramid_levels(const PyramidShape& shape, std::int64_t width,
                                         std::int64_t height);

// Where a tile lies in its level's pixels, x1 <= x < x2, y1 <= y < y2. A Deep Zoom tile is its
// cell and `overlap` pixels of each neighbour, cut at the level's edge; an XYZ tile is its
// whole cell, which may reach past the level's edge.
struct TileRect {
  std::int64_t x1, y1, x2, y2;
};
TileRect pyramid_tile(const PyramidShape& shape, const PyramidLevel& level, std::int64_t column,
                      std::int64_t row);

// One row of a level reduced 2 x 2: each output pixel the mean of each channel of a 2 x 2
// block of rows `upper` and `lower` (the same row at an odd bottom edge), rounded, (a + b + c +
// d + 2) >> 2, with the last column repeated at an odd right edge. `width` pixels of
// `channels` bytes in; (width + 1) / 2 out.
void reduce_rows(const std::uint8_t* upper, const std::uint8_t* lower, std::int64_t width,
                 int channels, std::uint8_t* out);

// The same for RGBA pixels whose alpha counts: the colours weighted by alpha (premultiplied),
// averaged, and divided by the mean alpha again, each truncated, as vips dzsave reduces an
// image with alpha, so that the colour of a transparent pixel leaks into none of its
// neighbours. Its arithmetic is vips's, step for step: the weighting in single precision, the
// sum of four in double, and the division in single precision again.
void reduce_rows_with_alpha(const std::uint8_t* upper, const std::uint8_t* lower,
                            std::int64_t width, std::uint8_t* out);

// A tile of a level, its pixels cut out of the level's rows: `width` x `height` pixels of
// `channels` bytes, rows one after another, top first; zero past the level's edge.
struct PyramidTile {
  int level;
  std::int64_t column, row;
  std::int64_t width, height;
  int channels;
  std::vector<std::uint8_t> pixels;
};

// Builds the levels from the full image's rows, given one by one in the order of a pass:
// top row first, or bottom row first. Each level holds only the rows of one band of its tiles
// (tile size and twice the overlap), and hands a band's tiles to `emit` as soon as its last
// row is in, level by level as the rows go by.
class PyramidBuilder {
 public:
  // With alpha_weighted, the pixels are RGBA whose alpha counts (reduce_rows_with_alpha);
  // else each channel is averaged alone.
  PyramidBuilder(const PyramidShape& shape, std::vector<PyramidLevel> levels, int channels,
                 bool alpha_weighted, bool top_first, std::function<void(PyramidTile&&)> emit);
  // The next row of the full image: width x channels bytes.
  void push(const std::uint8_t* row);
  // The bytes that the levels hold, for the memory a run states.
  std::int64_t held_bytes() const;

 private:
  struct LevelRows {
    PyramidLevel level;
    std::int64_t ring_rows;             // rows held, round and round
    std::vector<std::uint8_t> ring;     // row y at (y % ring_rows)
    std::int64_t next_y;                // the row that comes next
    std::int64_t pushed = 0;            // rows in so far
    std::int64_t next_tile_row;         // the band of tiles that is to go out next
    std::vector<std::uint8_t> reduced;  // a row for the level below
  };
  void push_into(std::size_t level, const std::uint8_t* row);
  void emit_band(LevelRows& rows, std::int64_t band);
  std::uint8_t* row_at(LevelRows& rows, std::int64_t y);

  PyramidShape shape_;
  int channels_;
  bool alpha_weighted_;
  bool top_first_;
  std::function<void(PyramidTile&&)> emit_;
  std::vector<LevelRows> levels_;  // the full image first
};
