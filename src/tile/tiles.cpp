#include "tile/tiles.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <regex>

namespace {

std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  return (a + b - 1) / b;
}

// From one tile's start to the next: at least 1, since the overlap is below the size.
std::int64_t step_of(const Axis& axis) {
  return axis.size - axis.overlap + axis.spacing;
}

// Tiles from the margin on until the last reaches the edge, each starting inside the image.
std::int64_t tiles_reaching(std::int64_t extent, const Axis& axis) {
  if (axis.margin >= extent) return 0;
  if (axis.margin + axis.size >= extent) return 1;
  const std::int64_t step = step_of(axis);
  return std::min(ceil_div(extent - axis.margin - axis.size, step) + 1,
                  ceil_div(extent - axis.margin, step));
}

}  // namespace

std::int64_t tiles_across(std::int64_t extent, const Axis& axis, Edge edge) {
  const std::int64_t count = tiles_reaching(extent, axis);
  if (edge == Edge::kDrop && count > 0 &&
      axis.margin + (count - 1) * step_of(axis) + axis.size > extent) {
    return count - 1;
  }
  return count;
}

std::vector<Span> spans_across(std::int64_t extent, const Axis& axis, Edge edge) {
  std::vector<Span> spans;
  const std::int64_t count = tiles_across(extent, axis, edge);
  spans.reserve(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    Span span{axis.margin + k * step_of(axis), axis.margin + k * step_of(axis) + axis.size};
    if (span.end > extent) {
      if (edge == Edge::kClip) span.end = extent;
      if (edge == Edge::kShift) {
        span.start = std::max<std::int64_t>(0, extent - axis.size);
        span.end = std::min(span.start + axis.size, extent);
      }
    }
    spans.push_back(span);
  }
  return spans;
}

std::vector<Span> even_spans(std::int64_t extent, std::int64_t count) {
  std::vector<Span> spans;
  spans.reserve(static_cast<std::size_t>(count));
  // extent and count are below 2^31, so the products fit.
  for (std::int64_t c = 0; c < count; ++c) {
    spans.push_back({c * extent / count, (c + 1) * extent / count});
  }
  return spans;
}

std::int64_t grid_count(const Grid& grid, std::int64_t image_width, std::int64_t image_height) {
  if (grid.columns > 0) return grid.columns * grid.rows;
  return tiles_across(image_width, grid.across, grid.edge) *
         tiles_across(image_height, grid.down, grid.edge);
}

std::vector<GridTile> grid_tiles(const Grid& grid, std::int64_t image_width,
                                 std::int64_t image_height) {
  const std::vector<Span> columns = grid.columns > 0
                                        ? even_spans(image_width, grid.columns)
                                        : spans_across(image_width, grid.across, grid.edge);
  const std::vector<Span> rows = grid.columns > 0
                                     ? even_spans(image_height, grid.rows)
                                     : spans_across(image_height, grid.down, grid.edge);
  // A tile starts inside the image, at most 2^31 - 1 pixels each way, so its start fits 32
  // bits; a padded one's end may not, and is held at the largest that does.
  const auto coordinate = [](std::int64_t value) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, INT32_MAX));
  };
  std::vector<GridTile> tiles;
  tiles.reserve(rows.size() * columns.size());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t col = 0; col < columns.size(); ++col) {
      tiles.push_back({static_cast<std::int64_t>(row),
                       static_cast<std::int64_t>(col),
                       {coordinate(columns[col].start), coordinate(rows[row].start),
                        coordinate(columns[col].end), coordinate(rows[row].end)}});
    }
  }
  return tiles;
}

std::optional<Pattern> parse_pattern(const std::string& text, std::string& error) {
  static const std::pair<const char*, Pattern::Field> kFields[] = {
      {"{row}", Pattern::Field::kRow},
      {"{col}", Pattern::Field::kCol},
      {"{index}", Pattern::Field::kIndex},
      {"{x}", Pattern::Field::kX},
      {"{y}", Pattern::Field::kY}};
  if (text.empty()) {
    error = "PATTERN is empty";
    return std::nullopt;
  }
  if (text.find_first_of("\r\n") != std::string::npos) {
    error = "PATTERN holds a line break";
    return std::nullopt;
  }
  Pattern pattern;
  std::string literal;
  bool has_field = false;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 2, "{{") == 0 || text.compare(at, 2, "}}") == 0) {
      literal += text[at];
      at += 2;
      continue;
    }
    if (text[at] != '{') {
      literal += text[at++];
      continue;
    }
    const auto field = std::find_if(std::begin(kFields), std::end(kFields), [&](const auto& f) {
      return text.compare(at, std::char_traits<char>::length(f.first), f.first) == 0;
    });
    if (field == std::end(kFields)) {
      error =
          "PATTERN has \"{\" where no field {row}, {col}, {index}, {x} or {y} begins (\"{{\" is "
          "a brace)";
      return std::nullopt;
    }
    if (!literal.empty()) pattern.pieces.push_back({Pattern::Field::kText, literal});
    literal.clear();
    pattern.pieces.push_back({field->second, {}});
    has_field = true;
    at += std::char_traits<char>::length(field->first);
  }
  if (!literal.empty()) pattern.pieces.push_back({Pattern::Field::kText, literal});
  std::smatch conversion;
  if (!has_field && std::regex_search(text, conversion, std::regex("%[0-9]*[diu]"))) {
    error = "PATTERN has \"" + conversion.str() +
            "\" and no field: tiles are named with {index}, {row}, {col}, {x} and {y}";
    return std::nullopt;
  }
  return pattern;
}

namespace {

std::string padded(std::int64_t value, std::size_t digits) {
  std::string text = std::to_string(value);
  return std::string(digits > text.size() ? digits - text.size() : 0, '0') + text;
}

std::size_t digits_of(std::int64_t value) {
  return std::to_string(value).size();
}

}  // namespace

std::vector<std::string> tile_names(const Pattern& pattern, const std::vector<GridTile>& tiles) {
  std::int64_t last_row = 0, last_col = 0, last_x = 0, last_y = 0;
  for (const GridTile& tile : tiles) {
    last_row = std::max(last_row, tile.row);
    last_col = std::max(last_col, tile.col);
    last_x = std::max<std::int64_t>(last_x, tile.window.x1);
    last_y = std::max<std::int64_t>(last_y, tile.window.y1);
  }
  const std::int64_t last_index = std::max<std::int64_t>(0, std::ssize(tiles) - 1);
  std::vector<std::string> names;
  names.reserve(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const GridTile& tile = tiles[i];
    std::string name;
    for (const Pattern::Piece& piece : pattern.pieces) {
      switch (piece.field) {
        case Pattern::Field::kText:
          name += piece.text;
          break;
        case Pattern::Field::kRow:
          name += padded(tile.row, digits_of(last_row));
          break;
        case Pattern::Field::kCol:
          name += padded(tile.col, digits_of(last_col));
          break;
        case Pattern::Field::kIndex:
          name += padded(static_cast<std::int64_t>(i), digits_of(last_index));
          break;
        case Pattern::Field::kX:
          name += padded(tile.window.x1, digits_of(last_x));
          break;
        case Pattern::Field::kY:
          name += padded(tile.window.y1, digits_of(last_y));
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

struct Word {
  std::size_t start, end;
};

// The line's words, split at white space.
std::vector<Word> words_of(const std::string& line) {
  std::vector<Word> words;
  for (std::size_t at = 0; at < line.size();) {
    while (at < line.size() && is_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    if (at > start) words.push_back({start, at});
  }
  return words;
}

// A list is data, not a command line: a coordinate is an optional sign and decimal digits,
// and nothing else, within 32 bits.
std::optional<std::int32_t> whole_coordinate(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  std::int32_t value = 0;
  const auto [stop, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (fault != std::errc() || stop != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<Tile>> parse_window_list(const std::string& whole, std::string& error) {
  std::string_view text = whole;
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    error = "is UTF-16 text; a list is UTF-8 (or ASCII) text";
    return std::nullopt;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Tile> tiles;
  int number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line(text.substr(at, end - at));
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = "line " + std::to_string(number) + ": ";
    if (line.find('\0') != std::string::npos) {
      error = where + "a NUL byte, which no file name can hold";
      return std::nullopt;
    }
    const std::vector<Word> words = words_of(line);
    if (words.empty() || line[words[0].start] == '#') continue;
    const auto word = [&](std::size_t i) {
      return std::string_view(line).substr(words[i].start, words[i].end - words[i].start);
    };
    // The coordinates are the four words before a comment, or the last four.
    std::size_t comment = words.size();
    for (std::size_t i = 5; i < words.size(); ++i) {
      if (word(i).starts_with('#')) {
        comment = i;
        break;
      }
    }
    if (comment < 5) {
      error = where + "not OUTPUT x1 y1 x2 y2";
      return std::nullopt;
    }
    std::int32_t corner[4];
    for (std::size_t i = 0; i < 4; ++i) {
      const std::optional<std::int32_t> value = whole_coordinate(word(comment - 4 + i));
      if (!value) {
        error = where + "\"" + std::string(word(comment - 4 + i)) +
                "\" is no coordinate (a whole number, in 32 bits)";
        return std::nullopt;
      }
      corner[i] = *value;
    }
    if (corner[0] >= corner[2] || corner[1] >= corner[3]) {
      error = where + "(x1,y1) has to be lower than (x2,y2)";
      return std::nullopt;
    }
    const std::size_t name_end = words[comment - 5].end;
    tiles.push_back({line.substr(words[0].start, name_end - words[0].start),
                     {corner[0], corner[1], corner[2], corner[3]}});
  }
  return tiles;
}

std::string window_list_text(const std::vector<Tile>& tiles) {
  std::string text;
  for (const Tile& tile : tiles) {
    const bool plain = !tile.name.empty() && tile.name[0] != '#' && !is_space(tile.name[0]);
    text += plain ? tile.name : "./" + tile.name;
    for (const std::int32_t value :
         {tile.window.x1, tile.window.y1, tile.window.x2, tile.window.y2}) {
      text += ' ' + std::to_string(value);
    }
    text += '\n';
  }
  return text;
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
