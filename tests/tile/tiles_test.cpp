// tolvane-tile's parts: the grid over an image, the names a pattern gives, the list of windows,
// and the command line.
#include "tile/tiles.h"

#include <gtest/gtest.h>

#include "tile/options.h"

namespace {

TEST(Grid, CoversTheImageFromItsTopLeftCorner) {
  // 16384 x 21846 in 1024 x 1024 tiles: 16 x 22, the last row 342 pixels tall.
  EXPECT_EQ(tiles_across(16384, 1024, 0), 16);
  EXPECT_EQ(tiles_across(21846, 1024, 0), 22);
  const std::vector<GridTile> tiles = grid_tiles({1024, 1024}, 16384, 21846);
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

TEST(Grid, CountsAsManyTilesAsReachTheEdge) {
  const struct {
    std::int64_t extent, size, overlap, across;
  } cases[] = {
      {1, 10, 0, 1},
      {10, 10, 0, 1},
      {11, 10, 0, 2},
      {20, 10, 0, 2},
      {21, 10, 0, 3},
      // Steps of 10 - 4 = 6: tiles at 0, 6, 12; the last ends at 22.
      {22, 10, 4, 3},
      {23, 10, 4, 4},
      {5, 10, 9, 1},
      {12, 10, 9, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tiles_across(c.extent, c.size, c.overlap), c.across)
        << c.extent << " " << c.size << " " << c.overlap;
  }
}

TEST(Grid, OverlapsNeighboursAndPadsTheEdges) {
  // Steps of 7 and 5: columns at 0, 7 and 14, rows at 0 and 5.
  const std::vector<GridTile> cut = grid_tiles({10, 8, 3, false}, 20, 10);
  ASSERT_EQ(cut.size(), 3u * 2u);
  EXPECT_EQ(cut[1].window.x1, 7);
  EXPECT_EQ(cut[1].window.x2, 17);
  EXPECT_EQ(cut[2].window.x2, 20);
  EXPECT_EQ(cut[3].window.y1, 5);
  EXPECT_EQ(cut[3].window.y2, 10);
  const std::vector<GridTile> padded = grid_tiles({16, 16, 0, true}, 20, 10);
  ASSERT_EQ(padded.size(), 2u);
  EXPECT_EQ(padded[1].window.x2, 32);
  EXPECT_EQ(padded[1].window.y2, 16);
}

TEST(Pattern, NamesTilesSoThatTheySortInGridOrder) {
  std::string error;
  const auto pattern = parse_pattern("out/r{row}_c{col}@{x},{y}.bmp", error);
  ASSERT_TRUE(pattern) << error;
  const std::vector<GridTile> tiles = grid_tiles({10, 10}, 125, 30);  // 13 x 3
  const std::vector<std::string> names = tile_names(*pattern, tiles);
  EXPECT_EQ(names[0], "out/r0_c00@0,0.bmp");
  EXPECT_EQ(names[14], "out/r1_c01@10,10.bmp");
  EXPECT_EQ(names.back(), "out/r2_c12@120,20.bmp");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(Pattern, RefusesABraceThatOpensNoField) {
  for (const char* text : {"{rows}.bmp", "tile{.bmp", "{X}.bmp", "{"}) {
    std::string error;
    EXPECT_FALSE(parse_pattern(text, error)) << text;
    EXPECT_NE(error, "") << text;
  }
  std::string error;
  EXPECT_TRUE(parse_pattern("plain}.bmp", error));
}

TEST(WindowList, ReadsOneWindowALine) {
  std::string error;
  const auto tiles = parse_window_list(
      "# name x1 y1 x2 y2\n"
      "a.bmp 0 0 10 10\n"
      "\n"
      "   \t\n"
      "  # indented comment\n"
      "dir/with space.bmp\t-5 +3 7px 12.9\r\n"
      "b.bmp 1 2 3 4",
      error);
  ASSERT_TRUE(tiles) << error;
  ASSERT_EQ(tiles->size(), 3u);
  EXPECT_EQ((*tiles)[1].name, "dir/with space.bmp");
  const tolvane_window w = (*tiles)[1].window;
  EXPECT_EQ(w.x1, -5);  // read as tolvane reads its coordinates
  EXPECT_EQ(w.y1, 3);
  EXPECT_EQ(w.x2, 7);
  EXPECT_EQ(w.y2, 12);
  EXPECT_EQ((*tiles)[2].name, "b.bmp");
}

TEST(WindowList, RefusesABadLineByItsNumber) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"a.bmp 0 0 1 1\nb.bmp 0 0 1\n", "line 2: not OUTPUT x1 y1 x2 y2"},
      {"a.bmp 0 0 1 x\n", "line 1: \"x\" is no coordinate"},
      {"\n\na.bmp 5 0 5 1\n", "line 3: (x1,y1) has to be lower than (x2,y2)"},
      {"0 0 1 1\n", "line 1: not OUTPUT x1 y1 x2 y2"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_window_list(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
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
    {"list", {"--list", "windows.txt", "-"}, ""},
    {"list_from_standard_input", {"-l", "-", "in.bmp"}, ""},
    {"operands_after_double_dash", {"--size", "8x8", "--", "-in.bmp", "t.bmp"}, ""},
    {"neither_size_nor_list", {"in.bmp", "t.bmp"}, "give either --size WxH or --list FILE"},
    {"both_size_and_list",
     {"-s", "8x8", "-l", "l.txt", "in.bmp"},
     "give either --size WxH or --list FILE"},
    {"size_without_height",
     {"--size", "64", "in.bmp", "t.bmp"},
     "--size 64 is not WxH, two whole numbers from 1 on"},
    {"size_of_zero",
     {"--size", "0x8", "in.bmp", "t.bmp"},
     "--size 0x8 is not WxH, two whole numbers from 1 on"},
    {"overlap_as_wide_as_a_tile",
     {"--size", "8x16", "--overlap", "8", "in.bmp", "t.bmp"},
     "--overlap 8 must be a whole number from 0 and below the tile's width and height"},
    {"overlap_negative",
     {"--size", "8x16", "--overlap", "-1", "in.bmp", "t.bmp"},
     "--overlap -1 must be a whole number from 0 and below the tile's width and height"},
    {"pad_with_a_list",
     {"--list", "l.txt", "--pad", "in.bmp"},
     "--overlap and --pad go with --size"},
    {"grid_without_pattern", {"--size", "8x8", "in.bmp"}, "--size WxH takes INPUT and PATTERN"},
    {"list_with_two_inputs", {"--list", "l.txt", "a.bmp", "b.bmp"}, "--list FILE takes one INPUT"},
    {"both_from_standard_input",
     {"--list", "-", "-"},
     "the list and INPUT cannot both be standard input"},
    {"value_missing", {"in.bmp", "t.bmp", "--size"}, "option --size needs a value"},
    {"flag_with_a_value",
     {"--pad=1", "--size", "8x8", "in.bmp", "t.bmp"},
     "option --pad takes no value"},
    {"unknown_option", {"--tile", "8x8", "in.bmp", "t.bmp"}, "unknown option --tile"},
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
  const auto grid = parse_options({"-s", "64x32", "-o", "8", "--pad", "in.bmp", "t.bmp"}, error);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->grid->width, 64);
  EXPECT_EQ(grid->grid->height, 32);
  EXPECT_EQ(grid->grid->overlap, 8);
  EXPECT_TRUE(grid->grid->pad);
  EXPECT_EQ(grid->input, "in.bmp");
  EXPECT_EQ(grid->pattern, "t.bmp");
  EXPECT_TRUE(parse_options({"--version"}, error)->version);
  EXPECT_TRUE(parse_options({"in.bmp", "-h"}, error)->help);
}

}  // namespace
