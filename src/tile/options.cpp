#include "tile/options.h"

#include <charconv>
#include <cstdint>

const char* const kTileUsage =
    "Usage: tolvane-tile [OPTIONS] --size WxH INPUT PATTERN\n"
    "       tolvane-tile [OPTIONS] --list FILE INPUT\n"
    "Cuts a BMP file into tiles, or into the windows that FILE lists, in one pass over it.\n"
    "\n"
    "  -s, --size WxH     the grid of W x H tiles that covers the image; PATTERN names each,\n"
    "                     with the fields {row} and {col} (zero-padded) and {x} and {y}\n"
    "  -o, --overlap N    neighbouring tiles share N pixels (with --size)\n"
    "  -p, --pad          every tile W x H, the part beyond the image zero (with --size)\n"
    "  -l, --list FILE    the windows of FILE, one a line: OUTPUT x1 y1 x2 y2\n"
    "  -q, --quiet        no progress line\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "\n"
    "INPUT, or FILE, - is standard input. Each tile is the BMP file that\n"
    "\"tolvane INPUT TILE x1 y1 x2 y2\" writes for its window; it appears under its name only\n"
    "once it is whole. Exit status: 0 when every tile is written, 1 when any is not, 2 for a\n"
    "command line that is wrong.\n";

namespace {

// A whole decimal number from min to max, and nothing else.
std::optional<std::int64_t> whole_number(const std::string& text, std::int64_t min,
                                         std::int64_t max) {
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, fault] = std::from_chars(text.data(), end, value);
  if (text.empty() || fault != std::errc() || stop != end || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<TileOptions> parse_options(const std::vector<std::string>& arguments,
                                         std::string& error) {
  TileOptions options;
  std::vector<std::string> operands;
  std::optional<std::string> size, overlap;
  bool pad = false;
  bool options_end = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string argument = arguments[i];
    if (options_end || argument == "-" || !argument.starts_with("-")) {
      operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_end = true;
      continue;
    }
    // --name=value
    std::optional<std::string> attached;
    if (const auto equals = argument.find('=');
        argument.starts_with("--") && equals != std::string::npos) {
      attached = argument.substr(equals + 1);
      argument.resize(equals);
    }
    const auto value = [&](const char* name) -> std::optional<std::string> {
      if (attached) return attached;
      if (i + 1 < arguments.size()) return arguments[++i];
      error = std::string("option ") + name + " needs a value";
      return std::nullopt;
    };
    const auto takes_no_value = [&](const char* name) {
      if (attached) error = std::string("option ") + name + " takes no value";
      return !attached;
    };
    if (argument == "-s" || argument == "--size") {
      if (!(size = value("--size"))) return std::nullopt;
    } else if (argument == "-o" || argument == "--overlap") {
      if (!(overlap = value("--overlap"))) return std::nullopt;
    } else if (argument == "-l" || argument == "--list") {
      if (!(options.list = value("--list"))) return std::nullopt;
    } else if (argument == "-p" || argument == "--pad") {
      if (!takes_no_value("--pad")) return std::nullopt;
      pad = true;
    } else if (argument == "-q" || argument == "--quiet") {
      if (!takes_no_value("--quiet")) return std::nullopt;
      options.quiet = true;
    } else if (argument == "-h" || argument == "--help") {
      options.help = true;
      return options;
    } else if (argument == "-V" || argument == "--version") {
      options.version = true;
      return options;
    } else {
      error = "unknown option " + argument;
      return std::nullopt;
    }
  }

  if (size.has_value() == options.list.has_value()) {
    error = "give either --size WxH or --list FILE";
    return std::nullopt;
  }
  if (options.list) {
    if (overlap || pad) {
      error = "--overlap and --pad go with --size";
      return std::nullopt;
    }
    if (operands.size() != 1) {
      error = "--list FILE takes one INPUT";
      return std::nullopt;
    }
    options.input = operands[0];
    if (*options.list == "-" && options.input == "-") {
      error = "the list and INPUT cannot both be standard input";
      return std::nullopt;
    }
    return options;
  }
  if (operands.size() != 2) {
    error = "--size WxH takes INPUT and PATTERN";
    return std::nullopt;
  }
  options.input = operands[0];
  options.pattern = operands[1];
  const auto cross = size->find_first_of("xX");
  const auto width = whole_number(size->substr(0, cross), 1, INT32_MAX);
  const auto height = cross == std::string::npos
                          ? std::nullopt
                          : whole_number(size->substr(cross + 1), 1, INT32_MAX);
  if (!width || !height) {
    error = "--size " + *size + " is not WxH, two whole numbers from 1 on";
    return std::nullopt;
  }
  const std::int64_t shared = overlap ? whole_number(*overlap, 0, INT32_MAX).value_or(-1) : 0;
  if (shared < 0 || shared >= *width || shared >= *height) {
    error = "--overlap " + overlap.value_or("") +
            " must be a whole number from 0 and below the tile's width and height";
    return std::nullopt;
  }
  options.grid = Grid{*width, *height, shared, pad};
  return options;
}
