/*
 * Cuts each side of an image into half-open spans on its own, then crosses the two sets row by row
 * into windows. That row-major order matters further on, since tile_names takes a tile's position
 * in the vector as its {index}. A pattern is parsed once into pieces, and names are then built
 * from the pieces and the whole set of tiles together. The list's reader and writer are a pair:
 * window_list_text tries each name on the reader's own listed_tile, so a change in what the reader
 * accepts also changes what the writer quotes. The parsers report failure by an empty result and a
 * reason in `error`.
 */
#include "tile/tiles.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <regex>

namespace {

// Rounds up by adding b - 1 before the division, which holds for a at least 0 and b above 0:
// ceil_div(7, 3) is 9 / 3 = 3. tiles_reaching returns early where a would not be positive.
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
  // The first term counts the tiles needed to reach the edge, the second those that start inside
  // the image; spacing can make the second the smaller. Size 100 and spacing 50 over 120 pixels
  // give min(1 + 1, 1) = 1, because a second tile would start at 150.
  return std::min(ceil_div(extent - axis.margin - axis.size, step) + 1,
                  ceil_div(extent - axis.margin, step));
}

}  // namespace

// Only the last tile can pass the edge, as the one before it would otherwise have been the last,
// so taking one off is enough for kDrop. Size 100 over 250 pixels counts 3, the last ending at
// 300, and kDrop leaves 2. A single tile larger than the image leaves 0.
std::int64_t tiles_across(std::int64_t extent, const Axis& axis, Edge edge) {
  const std::int64_t count = tiles_reaching(extent, axis);
  if (edge == Edge::kDrop && count > 0 &&
      axis.margin + (count - 1) * step_of(axis) + axis.size > extent) {
    return count - 1;
  }
  return count;
}

// Takes its count from tiles_across, so under kDrop no span here passes the edge. Under kPad the
// last span keeps an end beyond the extent, which callers have to expect.
std::vector<Span> spans_across(std::int64_t extent, const Axis& axis, Edge edge) {
  std::vector<Span> spans;
  const std::int64_t count = tiles_across(extent, axis, edge);
  spans.reserve(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    Span span{axis.margin + k * step_of(axis), axis.margin + k * step_of(axis) + axis.size};
    // Size 100 and margin 10 over 250 pixels put the last tile at 210 to 310: kClip makes it 210
    // to 250, kShift 140 to 240.
    if (span.end > extent) {
      if (edge == Edge::kClip) span.end = extent;
      if (edge == Edge::kShift) {
        // The last ends at the edge less the margin, overlapping its neighbour where the
        // spacing cannot be kept, and whole where the image is a tile wide.
        span.start = std::max<std::int64_t>(0, extent - axis.margin - axis.size);
        // The end is worked out again from the moved start, since the start may have been held at
        // 0: a tile of 300 over 250 pixels becomes 0 to 250.
        span.end = std::min(span.start + axis.size, extent);
      }
    }
    spans.push_back(span);
  }
  return spans;
}

std::vector<Span> even_spans(std::int64_t extent, std::int64_t count, std::int64_t overlap) {
  std::vector<Span> spans;
  spans.reserve(static_cast<std::size_t>(count));
  // The spans cover extent - overlap pixels evenly, and each reaches `overlap` on into its
  // neighbour's. extent and count are below 2^31, so the products fit.
  const std::int64_t covered = extent - overlap;
  // A span's start and the end of the one before, less the overlap, come from the same rounded
  // product, so rounding leaves no gap. Ten pixels in 3 spans with overlap 1 cover 9: 0 to 4, 3 to
  // 7 and 6 to 10. The last end is always the extent.
  for (std::int64_t c = 0; c < count; ++c) {
    spans.push_back({c * covered / count, (c + 1) * covered / count + overlap});
  }
  return spans;
}

// A positive `columns` alone selects the grid of counts, and `rows` is then taken as it stands.
// Otherwise the axes are counted by the same tiles_across that spans_across uses, so the result
// agrees with the size of grid_tiles.
std::int64_t grid_count(const Grid& grid, std::int64_t image_width, std::int64_t image_height) {
  if (grid.columns > 0) return grid.columns * grid.rows;
  return tiles_across(image_width, grid.across, grid.edge) *
         tiles_across(image_height, grid.down, grid.edge);
}

std::vector<GridTile> grid_tiles(const Grid& grid, std::int64_t image_width,
                                 std::int64_t image_height) {
  // Both axes have to choose by the same test on `columns`, as grid_count does, or the count and
  // the tiles would disagree.
  const std::vector<Span> columns = grid.columns > 0
                                        ? even_spans(image_width, grid.columns, grid.across.overlap)
                                        : spans_across(image_width, grid.across, grid.edge);
  const std::vector<Span> rows = grid.columns > 0
                                     ? even_spans(image_height, grid.rows, grid.down.overlap)
                                     : spans_across(image_height, grid.down, grid.edge);
  // A tile starts inside the image, at most 2^31 - 1 pixels each way, so its start fits 32
  // bits; a padded one's end may not, and is held at the largest that does.
  const auto coordinate = [](std::int64_t value) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, INT32_MAX));
  };
  std::vector<GridTile> tiles;
  tiles.reserve(rows.size() * columns.size());
  // Rows are the outer loop, which gives the row-major order that {index} counts in.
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

// Walks the text once, gathering literal characters until a field begins. Pieces keep the order of
// the text, and nothing is returned from a pattern that fails part of the way through.
std::optional<Pattern> parse_pattern(const std::string& text, std::string& error) {
  static const std::pair<const char*, Pattern::Field> kFields[] = {
      {"row", Pattern::Field::kRow},
      {"col", Pattern::Field::kCol},
      {"index", Pattern::Field::kIndex},
      {"x", Pattern::Field::kX},
      {"y", Pattern::Field::kY}};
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
    // Doubled braces are tested before a single one, so "{{row}}" gives the text "{row}" and no
    // field. A lone "}" matches neither test and stays as literal text.
    if (text.compare(at, 2, "{{") == 0 || text.compare(at, 2, "}}") == 0) {
      literal += text[at];
      at += 2;
      continue;
    }
    if (text[at] != '{') {
      literal += text[at++];
      continue;
    }
    // A field: {name} or {name:format}.
    const std::size_t close = text.find('}', at);
    // A brace that is never closed leaves `inside` empty, and an empty name matches no field, so
    // it ends in the same error as an unknown name.
    const std::string inside =
        close == std::string::npos ? std::string() : text.substr(at + 1, close - at - 1);
    const std::string name = inside.substr(0, inside.find(':'));
    const auto field = std::find_if(std::begin(kFields), std::end(kFields),
                                    [&](const auto& f) { return name == f.first; });
    if (field == std::end(kFields)) {
      error =
          "PATTERN has \"{\" where no field {row}, {col}, {index}, {x} or {y} begins (\"{{\" is "
          "a brace)";
      return std::nullopt;
    }
    // The piece starts with the default width of -1 and fill '0', which tile_names reads as
    // padding to the digits of the largest value. Only an explicit format replaces them.
    Pattern::Piece piece{field->second, {}};
    // `inside` is longer than the name only when a colon follows it. "{row:}" therefore asks for
    // an empty format, which the expression refuses.
    if (inside.size() > name.size()) {
      // Python's integer formats: d, Nd and 0Nd.
      static const std::regex kFormat("([0]?)([0-9]{0,3})d");
      std::smatch format;
      const std::string asked = inside.substr(name.size() + 1);
      if (!std::regex_match(asked, format, kFormat)) {
        error = "PATTERN has {" + inside + "}: a field's format is d, Nd or 0Nd, as {" + name +
                ":d} or {" + name + ":04d}";
        return std::nullopt;
      }
      // The leading zero is a group of its own: "04d" gives width 4 filled with '0', "4d" width 4
      // filled with spaces, and "d" width 0, no padding. At most three digits reach stoi, so it
      // cannot overflow.
      piece.width = format[2].length() > 0 ? std::stoi(format[2].str()) : 0;
      piece.fill = format[1].length() > 0 ? '0' : ' ';
    }
    // The text gathered so far goes in before the field, or the pieces would change places. Text
    // after the last field is added once the loop ends.
    if (!literal.empty()) pattern.pieces.push_back({Pattern::Field::kText, literal});
    literal.clear();
    pattern.pieces.push_back(piece);
    has_field = true;
    at = close + 1;
  }
  if (!literal.empty()) pattern.pieces.push_back({Pattern::Field::kText, literal});
  std::smatch conversion;
  // Refused only where no field is named: "tile%04d.png" is an error, but "{row}%d" keeps "%d" as
  // text. Any other pattern without a field is accepted and gives every tile the same name.
  if (!has_field && std::regex_search(text, conversion, std::regex("%[0-9]*[diu]"))) {
    error = "PATTERN has \"" + conversion.str() +
            "\" and no field: tiles are named with {index}, {row}, {col}, {x} and {y}";
    return std::nullopt;
  }
  return pattern;
}

namespace {

// Compares before subtracting because the sizes are unsigned and would wrap. A value longer than
// the width is kept whole: 7 at width 4 becomes "0007", 12345 stays as it is.
std::string padded(std::int64_t value, std::size_t width, char fill) {
  std::string text = std::to_string(value);
  return std::string(width > text.size() ? width - text.size() : 0, fill) + text;
}

std::size_t digits_of(std::int64_t value) {
  return std::to_string(value).size();
}

}  // namespace

// Needs a first pass for the largest value of each field, since the default width depends on all
// the tiles. With 12 columns the largest is 11, so column 3 is written "03". Names made from part
// of a grid could thus come out narrower than those made from the whole.
std::vector<std::string> tile_names(const Pattern& pattern, const std::vector<GridTile>& tiles) {
  std::int64_t last_row = 0, last_col = 0, last_x = 0, last_y = 0;
  for (const GridTile& tile : tiles) {
    last_row = std::max(last_row, tile.row);
    last_col = std::max(last_col, tile.col);
    last_x = std::max<std::int64_t>(last_x, tile.window.x1);
    last_y = std::max<std::int64_t>(last_y, tile.window.y1);
  }
  // An empty vector would give -1 here, hence the floor at 0.
  const std::int64_t last_index = std::max<std::int64_t>(0, std::ssize(tiles) - 1);
  std::vector<std::string> names;
  names.reserve(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const GridTile& tile = tiles[i];
    std::string name;
    for (const Pattern::Piece& piece : pattern.pieces) {
      // The field's value, and the largest, whose digits it is padded to by default.
      std::int64_t value = 0, largest = 0;
      switch (piece.field) {
        case Pattern::Field::kText:
          name += piece.text;
          // Goes on to the next piece of the loop, not just out of the switch, so text is never
          // padded as a number.
          continue;
        case Pattern::Field::kRow:
          value = tile.row, largest = last_row;
          break;
        case Pattern::Field::kCol:
          value = tile.col, largest = last_col;
          break;
        case Pattern::Field::kIndex:
          value = static_cast<std::int64_t>(i), largest = last_index;
          break;
        case Pattern::Field::kX:
          value = tile.window.x1, largest = last_x;
          break;
        case Pattern::Field::kY:
          value = tile.window.y1, largest = last_y;
          break;
      }
      const std::size_t width =
          piece.width < 0 ? digits_of(largest) : static_cast<std::size_t>(piece.width);
      name += padded(value, width, piece.fill);
    }
    names.push_back(std::move(name));
  }
  return names;
}

namespace {

// Line breaks are left out on purpose of this set: parse_window_list has already split at '\n' and
// dropped a final '\r', and a '\r' elsewhere counts as part of a word.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Offsets into the line, `end` exclusive, in place of copies of the words: listed_tile needs them
// to cut out a name with the spaces inside it unchanged.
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
    // White space at the end of the line leaves `at` equal to `start`, and no empty word is added
    // for it.
    if (at > start) words.push_back({start, at});
  }
  return words;
}

// A list is data, not a command line: a coordinate is an optional sign and decimal digits,
// and nothing else, within 32 bits.
std::optional<std::int32_t> whole_coordinate(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // from_chars reads a minus sign but no plus, so the plus is taken off first. What is left may
  // then not begin with a second sign, which refuses "++5" and "+-5".
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  std::int32_t value = 0;
  const auto [stop, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Numbers outside 32 bits come back as a fault, and one followed by other characters stops
  // early: "1.5" stops at the point and is refused.
  if (fault != std::errc() || stop != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace {

// The name in double quotes at the start of `text` (after white space), with its escapes read,
// and where the text goes on after the closing quote; nothing, with `error` saying why, when it
// is not one.
std::optional<std::string> quoted_name(std::string_view text, std::size_t& after,
                                       std::string& error) {
  std::string name;
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  // The first step passes the opening quote without looking at it, so the caller must have checked
  // that the first character after white space is one. `after` is set only when the closing quote
  // is found.
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      after = at + 1;
      return name;
    }
    if (c != '\\') {
      name += c;
      continue;
    }
    // A backslash as the last character has nothing to escape, and is reported as an unclosed
    // quote.
    if (++at == text.size()) break;
    switch (text[at]) {
      case '"':
        name += '"';
        break;
      case '\\':
        name += '\\';
        break;
      case 't':
        name += '\t';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      case 'v':
        name += '\v';
        break;
      case 'f':
        name += '\f';
        break;
      case 'x': {
        // Exactly two digits are required: the range handed to from_chars ends after two, and
        // `stop` must have reached that end, so "\x4" and "\x4g" fail while "\x41" gives "A". A
        // zero byte passes here and is refused by listed_tile.
        unsigned value = 0;
        const auto [stop, fault] = std::from_chars(
            text.data() + at + 1, text.data() + std::min(at + 3, text.size()), value, 16);
        if (fault != std::errc() || stop != text.data() + at + 3) {
          error = "\\x is not followed by two hexadecimal digits";
          return std::nullopt;
        }
        name += static_cast<char>(value);
        // Skips the two digits; the loop's own step then passes the 'x'.
        at += 2;
        break;
      }
      default:
        error =
            std::string("\\") + text[at] + " is no escape (\\\" \\\\ \\t \\n \\r \\v \\f \\xHH)";
        return std::nullopt;
    }
  }
  error = "the name's quote is not closed";
  return std::nullopt;
}

// The four coordinates among `words` (the last four, or the four before a comment), or
// nothing, with `error` saying which word is none. `first` is where they may begin.
std::optional<tolvane_window> corners_of(const std::string& line, const std::vector<Word>& words,
                                         std::size_t first, std::size_t& name_words,
                                         std::string& error) {
  const auto word = [&](std::size_t i) {
    return std::string_view(line).substr(words[i].start, words[i].end - words[i].start);
  };
  // The search for a comment starts after the earliest place four coordinates could fill, so a '#'
  // before that belongs to the name. With `first` at 1, "a #1 0 0 10 10 # note" has its comment at
  // word 6, its coordinates at words 2 to 5, and the name "a #1".
  std::size_t comment = words.size();
  for (std::size_t i = first + 4; i < words.size(); ++i) {
    if (word(i).starts_with('#')) {
      comment = i;
      break;
    }
  }
  if (comment < first + 4) {
    error = "not OUTPUT x1 y1 x2 y2";
    return std::nullopt;
  }
  std::int32_t corner[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::optional<std::int32_t> value = whole_coordinate(word(comment - 4 + i));
    if (!value) {
      error = "\"" + std::string(word(comment - 4 + i)) +
              "\" is no coordinate (a whole number, in 32 bits)";
      return std::nullopt;
    }
    corner[i] = *value;
  }
  // Refuses windows with no width or no height too, while negative corners are allowed.
  if (corner[0] >= corner[2] || corner[1] >= corner[3]) {
    error = "(x1,y1) has to be lower than (x2,y2)";
    return std::nullopt;
  }
  // Set only on success: the number of words that stand before the coordinates, which is at least
  // `first`.
  name_words = comment - 4;
  return tolvane_window{corner[0], corner[1], corner[2], corner[3]};
}

// One line of a list: a tile, nothing for a line to skip, or `error` set.
std::optional<Tile> listed_tile(const std::string& line, std::string& error) {
  // An empty result has two meanings, told apart by `error`: left empty, the line is one to skip;
  // filled, the line is bad. Every failing path must therefore set it, or parse_window_list would
  // silently pass over the line.
  if (line.find('\0') != std::string::npos) {
    error = "a NUL byte, which no file name can hold";
    return std::nullopt;
  }
  const std::vector<Word> words = words_of(line);
  if (words.empty() || line[words[0].start] == '#') return std::nullopt;
  std::size_t name_words = 0;
  if (line[words[0].start] == '"') {
    std::size_t after = 0;
    std::optional<std::string> name = quoted_name(line, after, error);
    if (!name) return std::nullopt;
    // The test at the top saw only the raw line, and the escape \x00 can still have put a NUL byte
    // into the name.
    if (name->find('\0') != std::string::npos) {
      error = "a NUL byte, which no file name can hold";
      return std::nullopt;
    }
    if (after < line.size() && !is_space(line[after])) {
      error = "the name's closing quote is not followed by white space";
      return std::nullopt;
    }
    // The words are split again from the text after the quote, because the name may hold spaces or
    // a '#'. Their offsets count from the start of `rest`, which is why `rest` and not `line` goes
    // to corners_of.
    const std::string rest = line.substr(after);
    const std::vector<Word> coordinates = words_of(rest);
    const std::optional<tolvane_window> window =
        corners_of(rest, coordinates, 0, name_words, error);
    if (!window) return std::nullopt;
    // Words left before the last four can be no part of a quoted name: "a" in quotes followed by 5
    // 0 0 1 1 leaves one over and is refused.
    if (name_words != 0) {
      error = "more than four coordinates after the quoted name";
      return std::nullopt;
    }
    return Tile{*name, *window};
  }
  const std::optional<tolvane_window> window = corners_of(line, words, 1, name_words, error);
  if (!window) return std::nullopt;
  // corners_of was told to leave at least one word, so `name_words` is 1 or more. The name runs
  // from the first word to the end of its last, with the white space between them as written.
  const std::size_t name_end = words[name_words - 1].end;
  return Tile{line.substr(words[0].start, name_end - words[0].start), *window};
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
    // find gives npos on a last line with no line break, and the minimum turns it into the end of
    // the text. `at` then lands past the end and stops the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line(text.substr(at, end - at));
    at = end + 1;
    // Skipped lines are counted too, so the number in an error is the line's place in the text,
    // from 1.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string fault;
    std::optional<Tile> tile = listed_tile(line, fault);
    // The fault is looked at before the tile, since a skipped line has no tile either. Text with
    // no windows at all gives an empty list and not a failure.
    if (!fault.empty()) {
      error = "line " + std::to_string(number) + ": " + fault;
      return std::nullopt;
    }
    if (tile) tiles.push_back(std::move(*tile));
  }
  return tiles;
}

namespace {

// Whether the name, written as it is, reads back as itself.
bool reads_back(const std::string& name) {
  if (name.empty() || name.front() == '"') return false;
  // Control characters are ruled out before the trial because listed_tile takes one line as given:
  // a '\n' in the name would pass the trial and yet split the line in parse_window_list.
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  std::string error;
  // Runs the reader on the name with a small valid window after it. " a" comes back trimmed, "#a"
  // is skipped as a comment, and "a 1 2 3 4 #b" comes back as "a", so all three are quoted.
  const std::optional<Tile> tile = listed_tile(name + " 0 0 1 1", error);
  return tile && tile->name == name;
}

// The inverse of quoted_name: each escape written here has to be one that it reads. Bytes from
// 0x80 up go through unchanged, which keeps UTF-8 names legible.
std::string quoted(const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "\"";
  for (const char c : name) {
    // Unsigned, because a plain char may be negative from 0x80 up and would then count as a
    // control character below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\v':
        text += "\\v";
        break;
      case '\f':
        text += "\\f";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          // Always two digits, as the reader demands: byte 0x1B is written \x1B.
          text += "\\x";
          text += kHex[byte >> 4];
          text += kHex[byte & 15];
        } else {
          text += c;
        }
    }
  }
  return text + '"';
}

}  // namespace

std::string window_list_text(const std::vector<Tile>& tiles) {
  std::string text;
  for (const Tile& tile : tiles) {
    text += reads_back(tile.name) ? tile.name : quoted(tile.name);
    for (const std::int32_t value :
         {tile.window.x1, tile.window.y1, tile.window.x2, tile.window.y2}) {
      text += ' ' + std::to_string(value);
    }
    text += '\n';
  }
  return text;
}

namespace {

// The length of the UTF-8 sequence at text[at], or 0 where none begins there.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // 0xC0 and 0xC1 could begin only overlong forms and 0xF5 upward only values beyond U+10FFFF, so
  // none of them begins a sequence; nor does a continuation byte, 0x80 to 0xBF.
  const unsigned first = byte(at);
  const std::size_t length = first < 0x80                    ? 1
                             : first >= 0xC2 && first < 0xE0 ? 2
                             : first >= 0xE0 && first < 0xF0 ? 3
                             : first >= 0xF0 && first < 0xF5 ? 4
                                                             : 0;
  // A sequence cut off by the end of the text counts as none, which also keeps the reads below
  // inside the string.
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  // Overlong and surrogate forms, which no valid text holds.
  if (length == 3 &&
      ((first == 0xE0 && byte(at + 1) < 0xA0) || (first == 0xED && byte(at + 1) >= 0xA0))) {
    return 0;
  }
  // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one from 0x90 up would pass
  // U+10FFFF.
  if (length == 4 &&
      ((first == 0xF0 && byte(at + 1) < 0x90) || (first == 0xF4 && byte(at + 1) >= 0x90))) {
    return 0;
  }
  return length;
}

std::string json_string(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string json = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_length(text, at);
    // Tested first, since both characters are also sequences of length 1 and would otherwise be
    // copied without their backslash.
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += text[at++];
    } else if (length == 1 && byte >= 0x20) {
      json += text[at++];
    } else if (length > 1) {
      json.append(text, at, length);
      at += length;
    } else {
      // A control character, or a byte of no UTF-8 sequence, which \udcXX carries through.
      const unsigned code = length == 1 ? byte : 0xDC00 + byte;
      json += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) json += kHex[code >> shift & 15];
      ++at;
    }
  }
  return json + '"';
}

}  // namespace

std::string window_list_json(const std::vector<Tile>& tiles) {
  std::string json = "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const Tile& tile = tiles[i];
    const tolvane_window& w = tile.window;
    json += i == 0 ? "\n  " : ",\n  ";
    json += "{\"name\": " + json_string(tile.name) + ", \"window\": [" + std::to_string(w.x1) +
            ", " + std::to_string(w.y1) + ", " + std::to_string(w.x2) + ", " +
            std::to_string(w.y2) + "]";
    // Tiles read from a list keep the default row of -1 and get neither key.
    if (tile.row >= 0) {
      json += ", \"row\": " + std::to_string(tile.row) + ", \"col\": " + std::to_string(tile.col);
    }
    json += "}";
  }
  return json + (tiles.empty() ? "]\n" : "\n]\n");
}

namespace {

// A name as the file system takes it: the path made plain (no "." or "x/.." segments, one
// separator) and, on Windows, in one case.
std::string file_key(const std::string& name) {
  // Goes through char8_t so that the bytes are taken as UTF-8 and not in the platform's narrow
  // encoding. The work is on the text alone: "a/./b.png" and "a/x/../b.png" both become "a/b.png",
  // but symbolic links are not followed.
  std::filesystem::path path(std::u8string(name.begin(), name.end()));
  const std::u8string plain = path.lexically_normal().u8string();
  std::string key(plain.begin(), plain.end());
#ifdef _WIN32
  std::replace(key.begin(), key.end(), '/', '\\');
  // The parameter is unsigned because tolower is not defined for the negative values a plain char
  // can hold.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
  return key;
}

}  // namespace

// Maps each path's key to the first tile that has it. emplace leaves an existing entry alone, so
// the pair holds the earlier tile first and the scan stops at the first repeat. Names that
// `shared` accepts never enter the map; a null `shared` exempts none.
std::optional<std::pair<std::size_t, std::size_t>> first_clash(
    const std::vector<Tile>& tiles, bool (*shared)(const std::string& name)) {
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (shared != nullptr && shared(tiles[i].name)) continue;
    const auto [place, added] = seen.emplace(file_key(tiles[i].name), i);
    if (!added) return std::pair{place->second, i};
  }
  return std::nullopt;
}
