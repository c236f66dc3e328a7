// tolvane-tile's parts: the grid over an image, the names a pattern gives, the list of windows,
// and the command line.
#include "tile/tiles.h"

#include <gtest/gtest.h>

#include "tile/options.h"

namespace {

Grid size_grid(std::int64_t width, std::int64_t height, std::int64_t overlap = 0,
               Edge edge = Edge::kClip) {
  Grid grid;
  grid.across = {width, overlap};
  grid.down = {height, overlap};
  grid.edge = edge;
  return grid;
}

TEST(Grid, CoversTheImageFromItsTopLeftCorner) {
  // 16384 x 21846 in 1024 x 1024 tiles: 16 x 22, the last row 342 pixels tall.
  EXPECT_EQ(tiles_across(16384, {1024}, Edge::kClip), 16);
  EXPECT_EQ(tiles_across(21846, {1024}, Edge::kClip), 22);
  const std::vector<GridTile> tiles = grid_tiles(size_grid(1024, 1024), 16384, 21846);
  ASSERT_EQ(tiles.size(), 352u);
  EXPECT_EQ(tiles[17].row, 1);
  EXPECT_EQ(tiles[17].col, 1);
  EXPECT_EQ(tiles[17].window.x1, 1024);
  const tolvane_window& last = tiles.back().window;
  EXPECT_EQ(last.x1, 15360);
  EXPECT_EQ(last.x2, 16384);
  EXPECT_EQ(last.y1, 21504);
  EXPECT_EQ(last.y2, 21846);  // cut at the image's edge
}

TEST(Grid, LaysTilesAlongASideUntilTheLastReachesTheEdge) {
  const struct {
    const char* what;
    std::int64_t extent;
    Axis axis;
    Edge edge;
    std::vector<Span> spans;
  } cases[] = {
      {"smaller than a tile", 1, {10}, Edge::kClip, {{0, 1}}},
      {"one tile exactly", 10, {10}, Edge::kClip, {{0, 10}}},
      {"one pixel more", 11, {10}, Edge::kClip, {{0, 10}, {10, 11}}},
      {"padded", 11, {10}, Edge::kPad, {{0, 10}, {10, 20}}},
      {"shifted back to the edge", 25, {10}, Edge::kShift, {{0, 10}, {10, 20}, {15, 25}}},
      {"shifted, smaller than a tile", 4, {10}, Edge::kShift, {{0, 4}}},
      {"dropped past the edge", 25, {10}, Edge::kDrop, {{0, 10}, {10, 20}}},
      {"dropped, smaller than a tile", 4, {10}, Edge::kDrop, {}},
      // Steps of 10 - 4 = 6: tiles at 0, 6, 12; the last ends at 22.
      {"overlapping", 22, {10, 4}, Edge::kClip, {{0, 10}, {6, 16}, {12, 22}}},
      {"overlapping, one more", 23, {10, 4}, Edge::kClip, {{0, 10}, {6, 16}, {12, 22}, {18, 23}}},
      {"overlapping nearly whole", 12, {10, 9}, Edge::kClip, {{0, 10}, {1, 11}, {2, 12}}},
      // A sprite sheet of 4 sprites of 16 with 1 pixel between them and around them.
      {"spacing and margin",
       69,
       {16, 0, 1, 1},
       Edge::kClip,
       {{1, 17}, {18, 34}, {35, 51}, {52, 68}}},
      {"spacing, the last cut",
       60,
       {16, 0, 1, 1},
       Edge::kClip,
       {{1, 17}, {18, 34}, {35, 51}, {52, 60}}},
      {"spacing, the last dropped", 60, {16, 0, 1, 1}, Edge::kDrop, {{1, 17}, {18, 34}, {35, 51}}},
      {"a margin that fills the side", 5, {16, 0, 0, 5}, Edge::kClip, {}},
      // Shifted to end at the edge less the margin, across the spacing (70 x 40 in tiles of
      // 32 with a margin of 10 and spacing of 2): the second column at 28, overlapping the
      // first, and a row that cannot fit between the margins whole inside the image.
      {"shifted, with margin and spacing", 70, {32, 0, 2, 10}, Edge::kShift, {{10, 42}, {28, 60}}},
      {"shifted, with a margin too wide for a tile", 40, {32, 0, 2, 10}, Edge::kShift, {{0, 32}}},
  };
  for (const auto& c : cases) {
    const std::vector<Span> spans = spans_across(c.extent, c.axis, c.edge);
    ASSERT_EQ(spans.size(), c.spans.size()) << c.what;
    EXPECT_EQ(tiles_across(c.extent, c.axis, c.edge), std::ssize(c.spans)) << c.what;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].start, c.spans[i].start) << c.what << ", tile " << i;
      EXPECT_EQ(spans[i].end, c.spans[i].end) << c.what << ", tile " << i;
    }
  }
}

TEST(Grid, OfACountGivesNearEqualTilesThatCoverTheImage) {
  const std::vector<Span> spans = even_spans(10, 3);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].end, 3);
  EXPECT_EQ(spans[1].start, 3);
  EXPECT_EQ(spans[1].end, 6);
  EXPECT_EQ(spans[2].end, 10);
  Grid grid;
  grid.columns = 3;
  grid.rows = 2;
  const std::vector<GridTile> tiles = grid_tiles(grid, 10, 7);
  ASSERT_EQ(tiles.size(), 6u);
  EXPECT_EQ(grid_count(grid, 10, 7), 6);
  EXPECT_EQ(tiles[4].window.x1, 3);
  EXPECT_EQ(tiles[4].window.y1, 3);
  EXPECT_EQ(tiles[5].window.x2, 10);
  EXPECT_EQ(tiles[5].window.y2, 7);
}

TEST(Grid, OfACountWithOverlapSharesItBetweenNeighbours) {
  // 100 x 70 in 4 x 3 tiles that overlap by 10: each pair of neighbours shares 10 pixels.
  const std::vector<Span> columns = even_spans(100, 4, 10);
  const std::vector<Span> expected = {{0, 32}, {22, 55}, {45, 77}, {67, 100}};
  ASSERT_EQ(columns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(columns[i].start, expected[i].start) << i;
    EXPECT_EQ(columns[i].end, expected[i].end) << i;
    if (i > 0) {
      EXPECT_EQ(columns[i - 1].end - columns[i].start, 10);
    }
  }
  Grid grid;
  grid.columns = 4;
  grid.rows = 3;
  grid.across.overlap = 10;
  grid.down.overlap = 10;
  const std::vector<GridTile> tiles = grid_tiles(grid, 100, 70);
  EXPECT_EQ(tiles[4].window.y1, 20);
  EXPECT_EQ(tiles[4].window.y2, 50);
  EXPECT_EQ(tiles.back().window.y2, 70);
}

TEST(Pattern, FormatsAFieldAsPythonFormatsAnInteger) {
  std::string error;
  const std::vector<GridTile> tiles = grid_tiles(size_grid(10, 10), 125, 30);  // 13 x 3
  const struct {
    const char* pattern;
    std::size_t tile;
    const char* name;
  } cases[] = {
      {"{col:d}/{row:d}.png", 14, "1/1.png"},
      {"{col:04d}_{y:d}", 12, "0012_0"},
      {"{x:5d}", 1, "   10"},
      {"{index:d}-{index}", 3, "3-03"},
  };
  for (const auto& c : cases) {
    const auto pattern = parse_pattern(c.pattern, error);
    ASSERT_TRUE(pattern) << c.pattern << ": " << error;
    EXPECT_EQ(tile_names(*pattern, tiles)[c.tile], c.name) << c.pattern;
  }
  EXPECT_FALSE(parse_pattern("{col:x}.png", error));
  EXPECT_EQ(error,
            "PATTERN has {col:x}: a field's format is d, Nd or 0Nd, as {col:d} or {col:04d}");
  EXPECT_FALSE(parse_pattern("{col:04}.png", error));
}

TEST(Pattern, NamesTilesSoThatTheySortInGridOrder) {
  std::string error;
  const auto pattern = parse_pattern("out/r{row}_c{col}@{x},{y}#{index}.bmp", error);
  ASSERT_TRUE(pattern) << error;
  const std::vector<GridTile> tiles = grid_tiles(size_grid(10, 10), 125, 30);  // 13 x 3
  const std::vector<std::string> names = tile_names(*pattern, tiles);
  EXPECT_EQ(names[0], "out/r0_c00@000,00#00.bmp");
  EXPECT_EQ(names[14], "out/r1_c01@010,10#14.bmp");
  EXPECT_EQ(names.back(), "out/r2_c12@120,20#38.bmp");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const auto braces = parse_pattern("{{x}}_{x}}}.bmp", error);
  ASSERT_TRUE(braces) << error;
  EXPECT_EQ(tile_names(*braces, tiles)[1], "{x}_010}.bmp");
}

TEST(Pattern, RefusesWhatNamesNoTileRightly) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{rows}.bmp", "\"{\" where no field"},
      {"tile{.bmp", "\"{\" where no field"},
      {"{X}.bmp", "\"{\" where no field"},
      {"{", "\"{\" where no field"},
      {"", "PATTERN is empty"},
      {"a\nb.bmp", "PATTERN holds a line break"},
      {"tile_%03d.bmp", "PATTERN has \"%03d\" and no field"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_pattern(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
  }
  std::string error;
  EXPECT_TRUE(parse_pattern("plain}.bmp", error));
  EXPECT_TRUE(parse_pattern("100%_{index}.bmp", error));
}

TEST(WindowList, ReadsOneWindowALine) {
  std::string error;
  const auto tiles = parse_window_list(
      "\xEF\xBB\xBF# name x1 y1 x2 y2\n"
      "a.bmp 0 0 10 10\n"
      "\n"
      "   \t\n"
      "  # indented comment\n"
      "dir/with space 2020.bmp\t-5 +3 7 12\r\n"
      "b.bmp 1 2 3 4 # a comment, 5 6 7 8\n"
      "#c.bmp 9 9 10 10",
      error);
  ASSERT_TRUE(tiles) << error;
  ASSERT_EQ(tiles->size(), 3u);
  EXPECT_EQ((*tiles)[1].name, "dir/with space 2020.bmp");
  const tolvane_window w = (*tiles)[1].window;
  EXPECT_EQ(w.x1, -5);
  EXPECT_EQ(w.y1, 3);
  EXPECT_EQ(w.x2, 7);
  EXPECT_EQ(w.y2, 12);
  EXPECT_EQ((*tiles)[2].name, "b.bmp");
  EXPECT_EQ((*tiles)[2].window.y2, 4);
}

TEST(WindowList, RefusesABadLineByItsNumber) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"a.bmp 0 0 1 1\nb.bmp 0 0 1\n", "line 2: not OUTPUT x1 y1 x2 y2"},
      {"a.bmp 0 0 1 x\n", "line 1: \"x\" is no coordinate (a whole number, in 32 bits)"},
      {"a.bmp 0 0 1 12.7\n", "line 1: \"12.7\" is no coordinate (a whole number, in 32 bits)"},
      {"a.bmp 0 0 1e3 9\n", "line 1: \"1e3\" is no coordinate (a whole number, in 32 bits)"},
      {"a.bmp 0 0 10px 9\n", "line 1: \"10px\" is no coordinate (a whole number, in 32 bits)"},
      {"a.bmp 0 0 4294967306 9\n",
       "line 1: \"4294967306\" is no coordinate (a whole number, in 32 bits)"},
      {"a.bmp 0 0 +-1 9\n", "line 1: \"+-1\" is no coordinate (a whole number, in 32 bits)"},
      {"\n\na.bmp 5 0 5 1\n", "line 3: (x1,y1) has to be lower than (x2,y2)"},
      {"0 0 1 1\n", "line 1: not OUTPUT x1 y1 x2 y2"},
      {std::string("keep\0x.bmp 0 0 4 4\n", 19), "line 1: a NUL byte, which no file name can hold"},
      {"\xFF\xFE"
       "a\0",
       "is UTF-16 text; a list is UTF-8 (or ASCII) text"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_window_list(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(WindowList, IsWrittenAsItIsRead) {
  const std::vector<Tile> tiles = {
      {"a.bmp", {0, 0, 4, 4}}, {"with space.bmp", {-3, 2, 9, 10}}, {"#hash.bmp", {1, 1, 2, 2}}};
  const std::string text = window_list_text(tiles);
  // Only the name that would read as a comment is quoted.
  EXPECT_EQ(text, "a.bmp 0 0 4 4\nwith space.bmp -3 2 9 10\n\"#hash.bmp\" 1 1 2 2\n");
  std::string error;
  const auto back = parse_window_list(text, error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].name, "with space.bmp");
  EXPECT_EQ((*back)[2].name, "#hash.bmp");
  EXPECT_EQ((*back)[1].window.x1, -3);
}

TEST(WindowList, EveryNameReadsBackAsItself) {
  // Names that an unquoted line would read otherwise: white space at either end, words that
  // read as coordinates or a comment, quotes, backslashes and control characters.
  const std::vector<std::string> names = {"t0.bmp ",         "t0.bmp\t",
                                          "t0.bmp\v",        "t0.bmp\f",
                                          " lead.bmp",       "a b c d e #0.bmp",
                                          "x 1 2 3 4",       "\"quoted\".bmp",
                                          "back\\slash.bmp", "line\nbreak",
                                          "cr\r.bmp",        "del\x7F.bmp",
                                          "bell\x07.bmp",    "#",
                                          "plain name.bmp",  "a # not a comment 1 2 3 4"};
  std::vector<Tile> tiles;
  for (const std::string& name : names) tiles.push_back({name, {0, 0, 1, 1}});
  const std::string text = window_list_text(tiles);
  std::string error;
  const auto back = parse_window_list(text, error);
  ASSERT_TRUE(back) << error << "\n" << text;
  ASSERT_EQ(back->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*back)[i].name, names[i]) << text;
  // Quotes only where a name needs them.
  EXPECT_NE(text.find("\nplain name.bmp 0 0 1 1\n"), std::string::npos);
}

TEST(WindowList, RefusesABadQuotedName) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"open.bmp 0 0 1 1\n", "line 1: the name's quote is not closed"},
      {"\"a\\q.bmp\" 0 0 1 1\n", "line 1: \\q is no escape (\\\" \\\\ \\t \\n \\r \\v \\f \\xHH)"},
      {"\"a\\x4.bmp\" 0 0 1 1\n", "line 1: \\x is not followed by two hexadecimal digits"},
      {"\"a\\x00\" 0 0 1 1\n", "line 1: a NUL byte, which no file name can hold"},
      {"\"a\"b 0 0 1 1\n", "line 1: the name's closing quote is not followed by white space"},
      {"\"a\" 9 0 0 1 1\n", "line 1: more than four coordinates after the quoted name"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_window_list(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(WindowList, IsWrittenAsJsonForPrograms) {
  const std::vector<Tile> tiles = {{"t/0_0.bmp", {0, 0, 8, 8}, 0, 0},
                                   {"q\"\\\n\xFF.bmp", {-1, 2, 3, 4}}};
  EXPECT_EQ(window_list_json(tiles),
            "[\n  {\"name\": \"t/0_0.bmp\", \"window\": [0, 0, 8, 8], \"row\": 0, \"col\": 0},\n"
            "  {\"name\": \"q\\\"\\\\\\u000a\\udcff.bmp\", \"window\": [-1, 2, 3, 4]}\n]\n");
  EXPECT_EQ(window_list_json({}), "[]\n");
}

TEST(WindowList, FindsTwoNamesForOneFile) {
  const auto tile = [](const char* name) { return Tile{name, {0, 0, 1, 1}}; };
  EXPECT_FALSE(first_clash({tile("a.bmp"), tile("b.bmp"), tile("d/a.bmp")}));
  const auto clash = first_clash({tile("a.bmp"), tile("d/../b.bmp"), tile("./b.bmp")});
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->first, 1u);
  EXPECT_EQ(clash->second, 2u);
}

struct CommandLine {
  const char* name;
  std::vector<std::string> arguments;
  const char* error;  // empty when the command line is good
};

const CommandLine kCommandLines[] = {
    {"grid", {"--size", "64x32", "in.bmp", "t{row}.bmp"}, ""},
    {"grid_short_options", {"-s", "64X32", "-o", "8", "-p", "-q", "in.bmp", "t.bmp"}, ""},
    {"grid_attached_values", {"--size=64x32", "--overlap=31", "-", "t.bmp"}, ""},
    {"short_options_together", {"-qs8x8", "-o2", "in.bmp", "t{index}.bmp"}, ""},
    {"long_options_shortened", {"--si", "8x8", "--ed=shift", "in.bmp", "t{index}.bmp"}, ""},
    {"grid_of_counts", {"--grid", "4x3", "in.bmp", "t{index}.bmp"}, ""},
    {"sprite_sheet", {"-s", "16x16", "--spacing", "1", "--margin", "1", "in.bmp", "{x}.bmp"}, ""},
    {"list", {"--list", "windows.txt", "-"}, ""},
    {"list_from_standard_input", {"-l", "-", "in.bmp"}, ""},
    {"list_with_a_manifest", {"-l", "l.txt", "--manifest", "m.txt", "in.bmp"}, ""},
    {"dry_run", {"-n", "-s", "8x8", "in.bmp", "{index}.bmp"}, ""},
    {"operands_after_double_dash", {"--size", "8x8", "--", "-in.bmp", "t.bmp"}, ""},
    {"neither_size_nor_list",
     {"in.bmp", "t.bmp"},
     "give one of --size WxH, --grid CxR, --list FILE and --pyramid"},
    {"both_size_and_list",
     {"-s", "8x8", "-l", "l.txt", "in.bmp"},
     "give one of --size WxH, --grid CxR, --list FILE and --pyramid"},
    {"size_without_height",
     {"--size", "64", "in.bmp", "t.bmp"},
     "--size 64 is not WxH, two whole numbers from 1 on"},
    {"size_of_zero",
     {"--size", "0x8", "in.bmp", "t.bmp"},
     "--size 0x8 is not WxH, two whole numbers from 1 on"},
    {"grid_of_zero",
     {"--grid", "0x8", "in.bmp", "t.bmp"},
     "--grid 0x8 is not CxR, two whole numbers from 1 on"},
    {"overlap_as_wide_as_a_tile",
     {"--size", "8x16", "--overlap", "8", "in.bmp", "t.bmp"},
     "--overlap 8 must be below the tile's width and height"},
    {"overlap_per_axis", {"--size", "8x16", "--overlap", "7x15", "in.bmp", "t.bmp"}, ""},
    {"overlap_per_axis_too_high",
     {"--size", "8x16", "--overlap", "2x16", "in.bmp", "t.bmp"},
     "--overlap 2x16 must be below the tile's width and height"},
    {"overlap_negative",
     {"--size", "8x16", "--overlap", "-1", "in.bmp", "t.bmp"},
     "--overlap -1 is not N or NxM, whole numbers from 0"},
    {"background", {"-s", "8x8", "--pad", "--background", "#1a2B3c", "in.bmp", "t.bmp"}, ""},
    {"background_keyword", {"-s", "8x8", "--background=RebeccaPurple", "in.bmp", "t.bmp"}, ""},
    {"background_unknown",
     {"-s", "8x8", "--background", "#12345", "in.bmp", "t.bmp"},
     "--background #12345 is no colour: #rrggbb, #rgb or a CSS colour keyword such as red"},
    {"manifest_format", {"-n", "--manifest-format", "json", "-s", "8x8", "in.bmp", "t"}, ""},
    {"manifest_format_unknown",
     {"--manifest-format", "csv", "-s", "8x8", "in.bmp", "t"},
     "--manifest-format csv is neither list nor json"},
    {"resume", {"--resume", "-s", "8x8", "in.bmp", "t{index}"}, ""},
    {"overlap_and_spacing",
     {"-s", "8x8", "-o", "2", "--spacing", "1", "in.bmp", "t.bmp"},
     "--overlap and --spacing exclude each other"},
    {"edge_unknown",
     {"-s", "8x8", "--edge", "wrap", "in.bmp", "t.bmp"},
     "--edge wrap is none of clip, pad, shift and drop"},
    {"pad_and_another_edge",
     {"-s", "8x8", "--pad", "--edge", "drop", "in.bmp", "t.bmp"},
     "--pad is --edge pad, and --edge drop is given too"},
    {"overlap_with_a_grid_of_counts", {"--grid", "2x2", "-o", "10x4", "in.bmp", "t.bmp"}, ""},
    {"margin_with_a_grid_of_counts",
     {"--grid", "2x2", "--margin", "1", "in.bmp", "t.bmp"},
     "--margin goes with --size, not --grid"},
    {"pad_with_a_list", {"--list", "l.txt", "--pad", "in.bmp"}, "--pad goes with --size"},
    {"grid_without_pattern", {"--size", "8x8", "in.bmp"}, "--size WxH takes INPUT and PATTERN"},
    {"empty_pattern", {"--size", "8x8", "in.bmp", ""}, "PATTERN is empty"},
    {"list_with_two_inputs", {"--list", "l.txt", "a.bmp", "b.bmp"}, "--list FILE takes one INPUT"},
    {"both_from_standard_input",
     {"--list", "-", "-"},
     "the list and INPUT cannot both be standard input"},
    {"dry_run_with_a_manifest",
     {"-n", "--manifest", "m.txt", "-l", "l.txt", "in.bmp"},
     "--dry-run writes nothing, and --manifest FILE would be written"},
    {"value_missing", {"in.bmp", "t.bmp", "--size"}, "option --size needs a value"},
    {"flag_with_a_value",
     {"--pad=1", "--size", "8x8", "in.bmp", "t.bmp"},
     "option --pad takes no value"},
    {"unknown_option", {"--tiles", "8x8", "in.bmp", "t.bmp"}, "unknown option --tiles"},
    {"unknown_short_option", {"-qz", "-s", "8x8", "in.bmp", "t.bmp"}, "unknown option -z"},
    {"ambiguous_option",
     {"--s", "8x8", "in.bmp", "t.bmp"},
     "option --s is ambiguous: --size --spacing --sync --skip-blank"},
    {"pyramid", {"--pyramid", "--format", "bmp", "-j", "3", "in.bmp", "view"}, ""},
    {"pyramid_xyz_with_a_viewer",
     {"--pyramid", "--layout=xyz", "-fbmp", "--viewer", "-", "view"},
     ""},
    {"pyramid_with_an_edge",
     {"--pyramid", "--edge", "pad", "in.bmp", "view"},
     "--edge goes with a grid or a list, not --pyramid"},
    {"pyramid_with_one_operand", {"--pyramid", "in.bmp"}, "--pyramid takes INPUT and NAME"},
    {"layout_unknown",
     {"--pyramid", "--layout", "tms", "in.bmp", "view"},
     "--layout tms is neither dz nor xyz"},
    {"xyz_with_a_tile_size",
     {"--pyramid", "--layout", "xyz", "--tile-size", "512", "in.bmp", "view"},
     "--tile-size goes with --layout dz: XYZ tiles are 256 x 256, without overlap"},
    {"tile_size_of_zero",
     {"--pyramid", "--tile-size", "0", "in.bmp", "view"},
     "--tile-size 0 must be a whole number, 1 to 16384"},
    {"pyramid_overlap_as_wide_as_a_tile",
     {"--pyramid", "--tile-size", "8", "--overlap", "8", "in.bmp", "view"},
     "--overlap 8 must be a whole number from 0, below the tile size"},
    {"tile_size_without_pyramid",
     {"-s", "8x8", "--tile-size", "8", "in.bmp", "t.bmp"},
     "--tile-size goes with --pyramid"},
    {"viewer_script_without_viewer",
     {"--pyramid", "-fbmp", "--viewer-script", "osd.js", "in.bmp", "view"},
     "--viewer-script goes with --viewer"},
    {"format_unknown",
     {"-s", "8x8", "--format", "gif", "in.bmp", "t.bmp"},
     "--format gif is none of png, jpeg and bmp"},
    {"compression_without_png",
     {"-s", "8x8", "--format", "bmp", "--compression", "3", "in.bmp", "t.bmp"},
     "--compression goes with --format png"},
    {"quality_without_jpeg",
     {"-s", "8x8", "--quality", "90", "in.bmp", "t.bmp"},
     "--quality goes with --format jpeg"},
    {"skip_blank_with_bmp_tiles",
     {"-s", "8x8", "--skip-blank", "in.bmp", "t.bmp"},
     "--skip-blank goes with --pyramid, or --format png or jpeg"},
    {"jobs_beyond_the_limit",
     {"-s", "8x8", "--jobs", "1025", "in.bmp", "t.bmp"},
     "--jobs 1025 must be a whole number, 0 to 1024"},
};

class CommandLines : public testing::TestWithParam<CommandLine> {};

TEST_P(CommandLines, AreReadOrRefusedWithTheirFault) {
  std::string error;
  const std::optional<TileOptions> options = parse_options(GetParam().arguments, error);
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(options.has_value(), std::string(GetParam().error).empty());
}

INSTANTIATE_TEST_SUITE_P(Options, CommandLines, testing::ValuesIn(kCommandLines),
                         [](const testing::TestParamInfo<CommandLine>& test) {
                           return std::string(test.param.name);
                         });

TEST(Options, KeepWhatTheyGive) {
  std::string error;
  const auto grid = parse_options({"-qs64x32", "-o8", "--pad", "in.bmp", "t{x}.bmp"}, error);
  ASSERT_TRUE(grid) << error;
  EXPECT_TRUE(grid->quiet);
  EXPECT_EQ(grid->grid->across.size, 64);
  EXPECT_EQ(grid->grid->down.size, 32);
  EXPECT_EQ(grid->grid->across.overlap, 8);
  EXPECT_EQ(grid->grid->edge, Edge::kPad);
  EXPECT_EQ(grid->input, "in.bmp");
  ASSERT_TRUE(grid->pattern);
  EXPECT_EQ(grid->pattern->pieces.size(), 3u);
  const auto sheet = parse_options(
      {"--size", "16x8", "--spacing=2", "--margin", "3", "--edge", "drop", "in.bmp", "{x}"}, error);
  ASSERT_TRUE(sheet) << error;
  EXPECT_EQ(sheet->grid->down.spacing, 2);
  EXPECT_EQ(sheet->grid->down.margin, 3);
  EXPECT_EQ(sheet->grid->edge, Edge::kDrop);
  const auto counts = parse_options({"--grid=5x4", "in.bmp", "{index}"}, error);
  ASSERT_TRUE(counts) << error;
  EXPECT_EQ(counts->grid->columns, 5);
  EXPECT_EQ(counts->grid->rows, 4);
  EXPECT_TRUE(parse_options({"--version"}, error)->version);
  EXPECT_TRUE(parse_options({"in.bmp", "-h"}, error)->help);
}

}  // namespace
