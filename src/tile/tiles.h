// What tolvane-tile cuts, as pure functions of numbers and text: the grid over an image (tile
// sizes or a count of tiles, overlap, spacing, margin, what happens at the edges), the names a
// pattern gives the tiles of a grid, and the list of windows, read and written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/tolvane.h"

// A window and the file it goes to, a UTF-8 path; a tile of a grid has its place in it too.
struct Tile {
  std::string name;
  tolvane_window window;
  std::int64_t row = -1;  // -1 for a window of a list
  std::int64_t col = -1;
};

// What becomes of the tiles of a grid that reach past the image's right or bottom edge.
enum class Edge {
  kClip,   // cut at the edge
  kPad,    // kept whole, the part beyond the image zero bits, as tolvane fills it
  kShift,  // the last of a row or column moves back to end at the edge less the margin, whole
           // where it fits
  kDrop,   // left out: only the tiles wholly inside the image
};

// How tiles are laid along one side of the image: tiles of `size` pixels from `margin` on,
// each `step` on from the last, where step = size - overlap + spacing (overlap and spacing
// exclude each other).
struct Axis {
  std::int64_t size;
  std::int64_t overlap = 0;
  std::int64_t spacing = 0;
  std::int64_t margin = 0;
};

// A grid: tiles of a size on each axis, or a count of near-equal tiles (`columns` > 0), which
// neighbours share the axes' overlap of.
struct Grid {
  Axis across{1};  // x
  Axis down{1};    // y
  Edge edge = Edge::kClip;
  std::int64_t columns = 0;  // --grid CxR: column c covers floor(c * (width - N) / C) to
  std::int64_t rows = 0;     // floor((c + 1) * (width - N) / C) + N, rows likewise
};

// Where one tile lies along an axis: start <= x < end.
struct Span {
  std::int64_t start, end;
};

// How many tiles an axis of `extent` pixels holds: as many as it takes for the last to reach
// the edge, each starting inside the image (none when the margin fills it); with kDrop, less
// one when the last one reaches past the edge.
std::int64_t tiles_across(std::int64_t extent, const Axis& axis, Edge edge);

// The tiles along an axis, in order (tiles_across of them).
std::vector<Span> spans_across(std::int64_t extent, const Axis& axis, Edge edge);

// `count` near-equal spans over `extent` pixels, each neighbour sharing `overlap` of them;
// count <= extent - overlap.
std::vector<Span> even_spans(std::int64_t extent, std::int64_t count, std::int64_t overlap = 0);

// One tile of the grid: its place in it, from 0 at the top-left, and its window.
struct GridTile {
  std::int64_t row, col;
  tolvane_window window;
};

// How many tiles the grid gives over an image of that size, without making them.
std::int64_t grid_count(const Grid& grid, std::int64_t image_width, std::int64_t image_height);

// The grid's tiles, row by row from the top-left. A grid of counts needs columns <= width less
// the overlap across, and rows likewise.
std::vector<GridTile> grid_tiles(const Grid& grid, std::int64_t image_width,
                                 std::int64_t image_height);

// A PATTERN, which names each tile of a grid: text, and the fields {row} and {col} (its place),
// {index} (its place in row-major order, from 0), {x} and {y} (its top-left pixel), each
// zero-padded to the digits of the largest, so that names sort in grid order, or formatted as
// Python formats an integer where the field says so: {col:d} as it is, {col:04d} zero-padded to
// four digits, {col:4d} padded with spaces; {{ and }} are literal braces.
struct Pattern {
  enum class Field { kText, kRow, kCol, kIndex, kX, kY };
  struct Piece {
    Field field;
    std::string text;  // for kText
    // For a field: padded to the digits of the largest (width -1), or to `width` characters
    // with `fill`; width 0 for none.
    int width = -1;
    char fill = '0';
  };
  std::vector<Piece> pieces;
};

// The pattern in `text`, or nothing, with `error` saying why: an empty pattern, a "{" that
// opens no field, a line break (a name must fit one line of a list), or a printf-style
// conversion where the pattern names no field.
std::optional<Pattern> parse_pattern(const std::string& text, std::string& error);

// The name of each tile, in the order of `tiles`.
std::vector<std::string> tile_names(const Pattern& pattern, const std::vector<GridTile>& tiles);

// Reads a list of windows, one a line: OUTPUT x1 y1 x2 y2, and after them, optionally, a
// comment that begins with '#'. The coordinates are whole decimal numbers that fit 32 bits,
// with an optional sign and nothing else; x2 and y2 are the end corner, exclusive. OUTPUT is
// the text before them, trimmed, which may hold spaces but no NUL byte, or a name in double
// quotes with the escapes that window_list_text writes. Blank lines, and lines
// whose first other character is '#', are skipped; a line may end in "\r\n", and a UTF-8
// byte-order mark before the first is skipped. Gives the tiles, or nothing, with `error`
// naming the first bad line, or saying that the text is UTF-16.
std::optional<std::vector<Tile>> parse_window_list(const std::string& text, std::string& error);

// The tiles as a list that parse_window_list reads back: one line each, "NAME x1 y1 x2 y2". A
// name that would not read back as itself (one that begins with '#' or '"', begins or ends in
// white space, holds a control character, or holds what reads as a comment or coordinates) is
// written in double quotes, with backslash escapes: \" \\ \t \n \r \v \f and \xHH.
std::string window_list_text(const std::vector<Tile>& tiles);

// The tiles as one JSON document, for programs: a list of objects with "name", "window"
// ([x1, y1, x2, y2]), and "row" and "col" for the tiles of a grid. Names are UTF-8; a byte that
// is no part of UTF-8 is written as \udcHH, as Python's surrogateescape reads it.
std::string window_list_json(const std::vector<Tile>& tiles);

// The first two tiles whose names spell one path (the same path otherwise spelled, and on
// Windows in other case, counts), but for names that `shared` says any number of tiles may
// have (the null device); nothing when none do.
std::optional<std::pair<std::size_t, std::size_t>> first_clash(
    const std::vector<Tile>& tiles, bool (*shared)(const std::string& name) = nullptr);
