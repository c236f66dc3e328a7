// What tolvane-tile cuts: named windows, from a grid over the image or from a list, and the
// names a pattern gives the tiles of a grid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/tolvane.h"

// A window and the file it goes to, a UTF-8 path.
struct Tile {
  std::string name;
  tolvane_window window;
};

// A grid of tiles of width x height pixels that covers an image from its top-left corner,
// neighbours sharing `overlap` pixels, so that the step is width - overlap and height -
// overlap. Tiles at the right and bottom edges are cut at the image's edge unless `pad`, which
// keeps every tile whole, the part beyond the image zero.
struct Grid {
  std::int64_t width;
  std::int64_t height;
  std::int64_t overlap = 0;
  bool pad = false;
};

// One tile of the grid: its place in it, from 0 at the top-left, and its window.
struct GridTile {
  std::int64_t row, col;
  tolvane_window window;
};

// The columns (or rows) of tiles that it takes for the last to reach the image's edge: 1 when
// the image is no larger than a tile, else ceil((extent - size) / (size - overlap)) + 1.
std::int64_t tiles_across(std::int64_t extent, std::int64_t size, std::int64_t overlap);

// The grid's tiles over an image of image_width x image_height pixels, row by row from the
// top-left. The grid must have 0 <= overlap < width and overlap < height.
std::vector<GridTile> grid_tiles(const Grid& grid, std::int64_t image_width,
                                 std::int64_t image_height);

// A PATTERN, which names each tile of a grid: text, and the fields {row} and {col} (the tile's
// place, zero-padded to the digits of the largest, so that names sort in grid order) and {x}
// and {y} (its top-left pixel).
struct Pattern {
  enum class Field { kText, kRow, kCol, kX, kY };
  struct Piece {
    Field field;
    std::string text;  // for kText
  };
  std::vector<Piece> pieces;
};

// The pattern in `text`, or nothing, with `error` saying why: a "{" that opens no field.
std::optional<Pattern> parse_pattern(const std::string& text, std::string& error);

// The name of each tile, in the order of `tiles`.
std::vector<std::string> tile_names(const Pattern& pattern, const std::vector<GridTile>& tiles);

// Reads a list of windows, one a line: OUTPUT x1 y1 x2 y2, the coordinates read as tolvane
// reads them and OUTPUT the text before them, trimmed, which may hold spaces. Blank lines, and
// lines whose first other character is '#', are skipped; a line may end in "\r\n". Gives the
// tiles, or nothing, with `error` naming the first bad line.
std::optional<std::vector<Tile>> parse_window_list(const std::string& text, std::string& error);

// The first two tiles that name one file, as the file system would take the names (the same
// path spelled otherwise, and on Windows in other case, counts); nothing when none do.
std::optional<std::pair<std::size_t, std::size_t>> first_clash(const std::vector<Tile>& tiles);
