#include "tile/tiles.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

#include "cli/coordinate.h"

std::int64_t tiles_across(std::int64_t extent, std::int64_t size, std::int64_t overlap) {
  if (extent <= size) return 1;
  const std::int64_t step = size - overlap;
  return (extent - size + step - 1) / step + 1;
}

std::vector<GridTile> grid_tiles(const Grid& grid, std::int64_t image_width,
                                 std::int64_t image_height) {
  const std::int64_t columns = tiles_across(image_width, grid.width, grid.overlap);
  const std::int64_t rows = tiles_across(image_height, grid.height, grid.overlap);
  std::vector<GridTile> tiles;
  tiles.reserve(static_cast<std::size_t>(rows * columns));
  // The image is at most 2^31 - 1 pixels each way and a tile starts inside it, so every
  // coordinate below, its end too, fits 32 bits.
  for (std::int64_t row = 0; row < rows; ++row) {
    for (std::int64_t col = 0; col < columns; ++col) {
      const std::int64_t x = col * (grid.width - grid.overlap);
      const std::int64_t y = row * (grid.height - grid.overlap);
      const std::int64_t x_end = grid.pad ? x + grid.width : std::min(x + grid.width, image_width);
      const std::int64_t y_end =
          grid.pad ? y + grid.height : std::min(y + grid.height, image_height);
      tiles.push_back({row,
                       col,
                       {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                        static_cast<std::int32_t>(std::min<std::int64_t>(x_end, INT32_MAX)),
                        static_cast<std::int32_t>(std::min<std::int64_t>(y_end, INT32_MAX))}});
    }
  }
  return tiles;
}

std::optional<Pattern> parse_pattern(const std::string& text, std::string& error) {
  static const std::pair<const char*, Pattern::Field> kFields[] = {{"{row}", Pattern::Field::kRow},
                                                                   {"{col}", Pattern::Field::kCol},
                                                                   {"{x}", Pattern::Field::kX},
                                                                   {"{y}", Pattern::Field::kY}};
  Pattern pattern;
  std::string literal;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '{') {
      literal += text[at++];
      continue;
    }
    const auto field = std::find_if(std::begin(kFields), std::end(kFields), [&](const auto& f) {
      return text.compare(at, std::char_traits<char>::length(f.first), f.first) == 0;
    });
    if (field == std::end(kFields)) {
      error = "PATTERN has \"{\" where no field {row}, {col}, {x} or {y} begins";
      return std::nullopt;
    }
    if (!literal.empty()) pattern.pieces.push_back({Pattern::Field::kText, literal});
    literal.clear();
    pattern.pieces.push_back({field->second, {}});
    at += std::char_traits<char>::length(field->first);
  }
  if (!literal.empty()) pattern.pieces.push_back({Pattern::Field::kText, literal});
  return pattern;
}

namespace {

std::string padded(std::int64_t value, std::size_t digits) {
  std::string text = std::to_string(value);
  return std::string(digits > text.size() ? digits - text.size() : 0, '0') + text;
}

}  // namespace

std::vector<std::string> tile_names(const Pattern& pattern, const std::vector<GridTile>& tiles) {
  std::int64_t last_row = 0, last_col = 0;
  for (const GridTile& tile : tiles) {
    last_row = std::max(last_row, tile.row);
    last_col = std::max(last_col, tile.col);
  }
  const std::size_t row_digits = std::to_string(last_row).size();
  const std::size_t col_digits = std::to_string(last_col).size();
  std::vector<std::string> names;
  names.reserve(tiles.size());
  for (const GridTile& tile : tiles) {
    std::string name;
    for (const Pattern::Piece& piece : pattern.pieces) {
      switch (piece.field) {
        case Pattern::Field::kText:
          name += piece.text;
          break;
        case Pattern::Field::kRow:
          name += padded(tile.row, row_digits);
          break;
        case Pattern::Field::kCol:
          name += padded(tile.col, col_digits);
          break;
        case Pattern::Field::kX:
          name += std::to_string(tile.window.x1);
          break;
        case Pattern::Field::kY:
          name += std::to_string(tile.window.y1);
          break;
      }
    }
    names.push_back(std::move(name));
  }
  return names;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The starts and ends of the line's words, split at white space.
std::vector<std::pair<std::size_t, std::size_t>> words_of(const std::string& line) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  for (std::size_t at = 0; at < line.size();) {
    while (at < line.size() && is_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    if (at > start) words.emplace_back(start, at);
  }
  return words;
}

}  // namespace

std::optional<std::vector<Tile>> parse_window_list(const std::string& text, std::string& error) {
  std::vector<Tile> tiles;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto words = words_of(line);
    if (words.empty() || line[words[0].first] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (words.size() < 5) {
      error = where + "not OUTPUT x1 y1 x2 y2";
      return std::nullopt;
    }
    std::int32_t corner[4];
    for (std::size_t i = 0; i < 4; ++i) {
      const auto [start, end] = words[words.size() - 4 + i];
      const std::optional<std::int32_t> value =
          read_coordinate(line.substr(start, end - start).c_str());
      if (!value) {
        error = where + "\"" + line.substr(start, end - start) + "\" is no coordinate";
        return std::nullopt;
      }
      corner[i] = *value;
    }
    if (corner[0] >= corner[2] || corner[1] >= corner[3]) {
      error = where + "(x1,y1) has to be lower than (x2,y2)";
      return std::nullopt;
    }
    const std::size_t name_end = words[words.size() - 5].second;
    tiles.push_back({line.substr(words[0].first, name_end - words[0].first),
                     {corner[0], corner[1], corner[2], corner[3]}});
  }
  return tiles;
}

namespace {

// A name as the file system takes it: the path made plain (no "." or "x/.." segments, one
// separator) and, on Windows, in one case.
std::string file_key(const std::string& name) {
  std::filesystem::path path(std::u8string(name.begin(), name.end()));
  const std::u8string plain = path.lexically_normal().u8string();
  std::string key(plain.begin(), plain.end());
#ifdef _WIN32
  std::replace(key.begin(), key.end(), '/', '\\');
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
  return key;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> first_clash(const std::vector<Tile>& tiles) {
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto [place, added] = seen.emplace(file_key(tiles[i].name), i);
    if (!added) return std::pair{place->second, i};
  }
  return std::nullopt;
}
