#include "tile/options.h"

#include "tile/colours.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

const char* const kTileUsage =
    "Usage: tolvane-tile [OPTIONS] --size WxH INPUT PATTERN\n"
    "       tolvane-tile [OPTIONS] --grid CxR INPUT PATTERN\n"
    "       tolvane-tile [OPTIONS] --list FILE INPUT\n"
    "Cuts a BMP file into tiles, or into the windows that FILE lists, in one pass over it.\n"
    "\n"
    "  -s, --size WxH      the grid of W x H tiles that covers the image from its top-left\n"
    "  -g, --grid CxR      C columns and R rows of near-equal tiles that cover the image\n"
    "  -o, --overlap N     neighbouring tiles share N pixels, or NxM: N across and M\n"
    "                      down; the step is W - N and H - M, and a grid of CxR tiles\n"
    "                      still covers the image with C x R of them\n"
    "      --spacing S     S pixels between neighbouring tiles, as in a sprite sheet\n"
    "      --margin M      M pixels before the first tile, on the left and at the top\n"
    "  -e, --edge MODE     tiles that reach past the image: clip (cut at the edge, the\n"
    "                      default), pad (whole, the rest zero), shift (the last moved back\n"
    "                      to end at the edge less the margin) or drop (only tiles wholly\n"
    "                      inside)\n"
    "  -p, --pad           --edge pad\n"
    "      --background COLOUR\n"
    "                      what a window beyond a direct-colour image holds there, #rrggbb\n"
    "                      or a CSS colour keyword (a palette image's entry of that colour,\n"
    "                      or index 0); zero bits by default, as tolvane writes them\n"
    "  -l, --list FILE     the windows of FILE, one a line: OUTPUT x1 y1 x2 y2, where\n"
    "                      (x2, y2) is the end corner, exclusive; a '#' begins a comment\n"
    "  -n, --dry-run       read the header only, write nothing, and print the tiles as a\n"
    "                      list: NAME x1 y1 x2 y2, one a line\n"
    "      --manifest FILE after the run, FILE lists the tiles written, as --list reads it\n"
    "      --manifest-format FORMAT\n"
    "                      list (the default) or json, for a dry run and a manifest alike\n"
    "      --resume        leave the tiles whose files are there already, of their length\n"
    "      --sync          write each tile through to the disk before it takes its name\n"
    "  -q, --quiet         no progress line\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version\n"
    "\n"
    "PATTERN names each tile of a grid with the fields {row}, {col}, {index}, {x} and {y},\n"
    "zero-padded so that names sort in grid order, or as {col:d} (no padding) and {col:04d}\n"
    "(four digits) format them; {{ and }} are braces. INPUT, or FILE, -\n"
    "is standard input; names are taken from the current folder, and missing folders are\n"
    "made. Each tile is the BMP file that \"tolvane INPUT TILE x1 y1 x2 y2\" writes for its\n"
    "window, and appears under its name only once it is whole. A name that a list needs in\n"
    "quotes is written \"so\", with backslash escapes. Exit status: 0 when every tile is\n"
    "written, 1 when anything found in the files fails or no tile is there to cut, 2 for a\n"
    "command line that is wrong by itself, before any file is read.\n";

namespace {

struct OptionName {
  const char* name;  // the long name
  char letter;       // the short one, or 0
  bool takes_value;
};

constexpr OptionName kOptions[] = {
    {"size", 's', true},     {"grid", 'g', true},     {"overlap", 'o', true},
    {"spacing", 0, true},    {"margin", 0, true},     {"edge", 'e', true},
    {"pad", 'p', false},     {"background", 0, true}, {"list", 'l', true},
    {"dry-run", 'n', false}, {"manifest", 0, true},   {"manifest-format", 0, true},
    {"resume", 0, false},    {"sync", 0, false},      {"quiet", 'q', false},
    {"help", 'h', false},    {"version", 'V', false},
};

// The option whose long name is `name`, or begins with it and no other's does.
const OptionName* long_option(const std::string& name, std::string& error) {
  std::vector<const OptionName*> starting;
  for (const OptionName& option : kOptions) {
    if (name == option.name) return &option;
    if (std::string_view(option.name).starts_with(name)) starting.push_back(&option);
  }
  if (starting.size() == 1) return starting[0];
  if (starting.empty()) {
    error = "unknown option --" + name;
  } else {
    error = "option --" + name + " is ambiguous:";
    for (const OptionName* option : starting) error += std::string(" --") + option->name;
  }
  return nullptr;
}

const OptionName* short_option(char letter, std::string& error) {
  for (const OptionName& option : kOptions) {
    if (option.letter == letter) return &option;
  }
  error = std::string("unknown option -") + letter;
  return nullptr;
}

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

// "AxB", two whole numbers from `least` on.
std::optional<std::pair<std::int64_t, std::int64_t>> two_numbers(const std::string& text,
                                                                 std::int64_t least = 1) {
  const auto cross = text.find_first_of("xX");
  if (cross == std::string::npos) return std::nullopt;
  const auto a = whole_number(text.substr(0, cross), least, INT32_MAX);
  const auto b = whole_number(text.substr(cross + 1), least, INT32_MAX);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

std::optional<std::pair<std::int64_t, std::int64_t>> two_whole_numbers(const std::string& text) {
  return two_numbers(text, 0);
}

std::optional<Edge> edge_of(const std::string& text) {
  if (text == "clip") return Edge::kClip;
  if (text == "pad") return Edge::kPad;
  if (text == "shift") return Edge::kShift;
  if (text == "drop") return Edge::kDrop;
  return std::nullopt;
}

// The values given, by the option's long name; the last of each counts.
struct Given {
  std::vector<std::pair<std::string, std::string>> values;
  bool has(const char* name) const {
    return std::any_of(values.begin(), values.end(),
                       [&](const auto& v) { return v.first == name; });
  }
  std::string value(const char* name) const {
    std::string last;
    for (const auto& [option, value] : values) {
      if (option == name) last = value;
    }
    return last;
  }
};

// The grid that --size or --grid and the options with them ask for.
std::optional<Grid> grid_of(const Given& given, std::string& error) {
  Grid grid;
  std::optional<Edge> edge;
  if (given.has("edge") && !(edge = edge_of(given.value("edge")))) {
    error = "--edge " + given.value("edge") + " is none of clip, pad, shift and drop";
    return std::nullopt;
  }
  if (given.has("pad")) {
    if (edge && *edge != Edge::kPad) {
      error = "--pad is --edge pad, and --edge " + given.value("edge") + " is given too";
      return std::nullopt;
    }
    edge = Edge::kPad;
  }
  // --overlap N, or NxM for N across and M down.
  std::int64_t overlap[2] = {0, 0};
  if (given.has("overlap")) {
    const std::string text = given.value("overlap");
    const auto across = text.find_first_of("xX") == std::string::npos
                            ? whole_number(text, 0, INT32_MAX)
                            : std::optional<std::int64_t>();
    const auto both =
        across ? std::optional<std::pair<std::int64_t, std::int64_t>>(std::pair{*across, *across})
               : two_whole_numbers(text);
    if (!both) {
      error = "--overlap " + text + " is not N or NxM, whole numbers from 0";
      return std::nullopt;
    }
    overlap[0] = both->first;
    overlap[1] = both->second;
  }
  if (given.has("grid")) {
    for (const char* other : {"spacing", "margin", "edge", "pad"}) {
      if (given.has(other)) {
        error = std::string("--") + other + " goes with --size, not --grid";
        return std::nullopt;
      }
    }
    const auto counts = two_numbers(given.value("grid"));
    if (!counts) {
      error = "--grid " + given.value("grid") + " is not CxR, two whole numbers from 1 on";
      return std::nullopt;
    }
    grid.columns = counts->first;
    grid.rows = counts->second;
    grid.across.overlap = overlap[0];
    grid.down.overlap = overlap[1];
    return grid;
  }
  const auto size = two_numbers(given.value("size"));
  if (!size) {
    error = "--size " + given.value("size") + " is not WxH, two whole numbers from 1 on";
    return std::nullopt;
  }
  if (given.has("overlap") && given.has("spacing")) {
    error = "--overlap and --spacing exclude each other";
    return std::nullopt;
  }
  if (overlap[0] >= size->first || overlap[1] >= size->second) {
    error = "--overlap " + given.value("overlap") + " must be below the tile's width and height";
    return std::nullopt;
  }
  const auto number = [&](const char* name, std::int64_t most,
                          const char* range) -> std::optional<std::int64_t> {
    if (!given.has(name)) return 0;
    const auto value = whole_number(given.value(name), 0, most);
    if (!value) error = std::string("--") + name + " " + given.value(name) + " must be " + range;
    return value;
  };
  const auto spacing = number("spacing", INT32_MAX, "a whole number from 0");
  if (!spacing) return std::nullopt;
  const auto margin = number("margin", INT32_MAX, "a whole number from 0");
  if (!margin) return std::nullopt;
  grid.across = {size->first, overlap[0], *spacing, *margin};
  grid.down = {size->second, overlap[1], *spacing, *margin};
  grid.edge = edge.value_or(Edge::kClip);
  return grid;
}

}  // namespace

std::optional<TileOptions> parse_options(const std::vector<std::string>& arguments,
                                         std::string& error) {
  TileOptions options;
  std::vector<std::string> operands;
  Given given;
  bool options_end = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (options_end || argument == "-" || !argument.starts_with("-")) {
      operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_end = true;
      continue;
    }
    // The options in this argument: one long one, or a cluster of short ones.
    std::vector<std::pair<const OptionName*, std::optional<std::string>>> found;
    if (argument.starts_with("--")) {
      const auto equals = argument.find('=');
      const OptionName* option = long_option(argument.substr(2, equals - 2), error);
      if (option == nullptr) return std::nullopt;
      std::optional<std::string> attached;
      if (equals != std::string::npos) attached = argument.substr(equals + 1);
      found.emplace_back(option, attached);
    } else {
      for (std::size_t at = 1; at < argument.size(); ++at) {
        const OptionName* option = short_option(argument[at], error);
        if (option == nullptr) return std::nullopt;
        if (option->takes_value && at + 1 < argument.size()) {
          found.emplace_back(option, argument.substr(at + 1));
          break;
        }
        found.emplace_back(option, std::nullopt);
      }
    }
    for (auto& [option, attached] : found) {
      const std::string name = option->name;
      if (!option->takes_value && attached) {
        error = "option --" + name + " takes no value";
        return std::nullopt;
      }
      if (option->takes_value && !attached) {
        if (i + 1 >= arguments.size()) {
          error = "option --" + name + " needs a value";
          return std::nullopt;
        }
        attached = arguments[++i];
      }
      if (name == "help") options.help = true;
      if (name == "version") options.version = true;
      given.values.emplace_back(name, attached.value_or(""));
    }
  }
  if (options.help || options.version) return options;

  options.quiet = given.has("quiet");
  options.dry_run = given.has("dry-run");
  options.sync = given.has("sync");
  options.resume = given.has("resume");
  if (given.has("manifest")) options.manifest = given.value("manifest");
  if (given.has("manifest-format")) {
    const std::string format = given.value("manifest-format");
    if (format != "list" && format != "json") {
      error = "--manifest-format " + format + " is neither list nor json";
      return std::nullopt;
    }
    options.manifest_format = format == "json" ? ManifestFormat::kJson : ManifestFormat::kList;
  }
  if (given.has("background")) {
    options.background = colour_of(given.value("background"));
    if (!options.background) {
      error = "--background " + given.value("background") +
              " is no colour: #rrggbb, #rgb or a CSS colour keyword such as red";
      return std::nullopt;
    }
  }
  if (options.dry_run && options.manifest) {
    error = "--dry-run writes nothing, and --manifest FILE would be written";
    return std::nullopt;
  }
  if (int(given.has("size")) + int(given.has("grid")) + int(given.has("list")) != 1) {
    error = "give one of --size WxH, --grid CxR and --list FILE";
    return std::nullopt;
  }
  if (given.has("list")) {
    for (const char* other : {"overlap", "spacing", "margin", "edge", "pad"}) {
      if (given.has(other)) {
        error = std::string("--") + other + " goes with --size";
        return std::nullopt;
      }
    }
    if (operands.size() != 1) {
      error = "--list FILE takes one INPUT";
      return std::nullopt;
    }
    options.list = given.value("list");
    options.input = operands[0];
    if (*options.list == "-" && options.input == "-") {
      error = "the list and INPUT cannot both be standard input";
      return std::nullopt;
    }
    return options;
  }
  if (operands.size() != 2) {
    error =
        std::string(given.has("size") ? "--size WxH" : "--grid CxR") + " takes INPUT and PATTERN";
    return std::nullopt;
  }
  options.input = operands[0];
  options.grid = grid_of(given, error);
  if (!options.grid) return std::nullopt;
  options.pattern = parse_pattern(operands[1], error);
  if (!options.pattern) return std::nullopt;
  return options;
}
