// tolvane-tile's command line, read as GNU getopt_long reads one, by a small parser of its own:
// long options as "--name value" or "--name=value", or any unambiguous start of the name;
// short ones as "-s value" or "-svalue", several in one argument ("-qs8x8" is "-q -s 8x8");
// options and operands in any order; "--" ends the options, and "-" alone is an operand,
// standard input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tile/tiles.h"

// How a dry run prints the tiles and a manifest lists them.
enum class ManifestFormat { kList, kJson };

struct TileOptions {
  std::optional<Grid> grid;             // --size or --grid, with what goes with them
  std::optional<Pattern> pattern;       // with a grid
  std::optional<std::string> list;      // --list FILE, "-" for standard input
  std::optional<std::string> manifest;  // --manifest FILE
  ManifestFormat manifest_format = ManifestFormat::kList;
  std::optional<std::uint32_t> background;  // --background: 0xRRGGBB beyond the image
  bool resume = false;                      // --resume: keep tiles that are whole already
  bool dry_run = false;
  bool sync = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::string input;  // "-" for standard input
};

// The options of arguments (after the program's name), or nothing, with `error` saying what
// is wrong with them: everything that can be told wrong before any file is read.
std::optional<TileOptions> parse_options(const std::vector<std::string>& arguments,
                                         std::string& error);

// What --help prints.
extern const char* const kTileUsage;
