// tolvane-tile's command line. A small parser of its own, in the common style: long options
// with "--name value" or "--name=value", their short forms with "-n value", "--" to end the
// options, and "-" alone as an operand, standard input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tile/tiles.h"

struct TileOptions {
  std::optional<Grid> grid;         // --size, with --overlap and --pad
  std::optional<std::string> list;  // --list FILE, "-" for standard input
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::string input;    // "-" for standard input
  std::string pattern;  // with --size
};

// The options of arguments (after the program's name), or nothing, with `error` saying what
// is wrong with them.
std::optional<TileOptions> parse_options(const std::vector<std::string>& arguments,
                                         std::string& error);

// What --help prints.
extern const char* const kTileUsage;
