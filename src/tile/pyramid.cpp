#include "tile/pyramid.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::int64_t kXyzTile = 256;

std::int64_t tile_of(const PyramidShape& shape) {
  return shape.layout == PyramidLayout::kXyz ? kXyzTile : shape.tile_size;
}

std::int64_t overlap_of(const PyramidShape& shape) {
  return shape.layout == PyramidLayout::kXyz ? 0 : shape.overlap;
}

std::int64_t cells(std::int64_t extent, std::int64_t size) {
  return (extent + size - 1) / size;
}

// The rows of a band of tiles, first <= y < end, within the level.
struct Band {
  std::int64_t first, end;
};

Band band_of(const PyramidShape& shape, const PyramidLevel& level, std::int64_t row) {
  const TileRect rect = pyramid_tile(shape, level, 0, row);
  return {rect.y1, std::min(rect.y2, level.height)};
}

}  // namespace

std::vector<PyramidLevel> pyramid_levels(const PyramidShape& shape, std::int64_t width,
                                         std::int64_t height) {
  const std::int64_t size = tile_of(shape);
  std::vector<PyramidLevel> levels;
  for (;;) {
    levels.push_back({0, width, height, cells(width, size), cells(height, size)});
    const bool last = shape.layout == PyramidLayout::kXyz ? width <= size && height <= size
                                                          : width == 1 && height == 1;
    if (last) break;
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
  std::reverse(levels.begin(), levels.end());
  for (std::size_t i = 0; i < levels.size(); ++i) levels[i].index = static_cast<int>(i);
  return levels;
}

TileRect pyramid_tile(const PyramidShape& shape, const PyramidLevel& level, std::int64_t column,
                      std::int64_t row) {
  const std::int64_t size = tile_of(shape);
  if (shape.layout == PyramidLayout::kXyz) {
    return {column * size, row * size, (column + 1) * size, (row + 1) * size};
  }
  const std::int64_t overlap = overlap_of(shape);
  return {std::max<std::int64_t>(column * size - overlap, 0),
          std::max<std::int64_t>(row * size - overlap, 0),
          std::min((column + 1) * size + overlap, level.width),
          std::min((row + 1) * size + overlap, level.height)};
}

void reduce_rows(const std::uint8_t* upper, const std::uint8_t* lower, std::int64_t width,
                 int channels, std::uint8_t* out) {
  const std::int64_t pairs = width / 2;
  const std::int64_t step = 2 * channels;
  for (std::int64_t x = 0; x < pairs; ++x, upper += step, lower += step, out += channels) {
    for (int c = 0; c < channels; ++c) {
      out[c] = static_cast<std::uint8_t>(
          (upper[c] + upper[c + channels] + lower[c] + lower[c + channels] + 2) >> 2);
    }
  }
  if (width % 2 != 0) {  // the last column, repeated
    for (int c = 0; c < channels; ++c) {
      out[c] = static_cast<std::uint8_t>((2 * upper[c] + 2 * lower[c] + 2) >> 2);
    }
  }
}

namespace {

// A pixel's colours weighted by its alpha, in single precision.
void weighted(const std::uint8_t* pixel, float out[4]) {
  constexpr float kOver255 = 1.0f / 255.0f;
  const float alpha = pixel[3];
  for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(pixel[c]) * alpha * kOver255;
  out[3] = alpha;
}

}  // namespace

void reduce_rows_with_alpha(const std::uint8_t* upper, const std::uint8_t* lower,
                            std::int64_t width, std::uint8_t* out) {
  const std::int64_t out_width = (width + 1) / 2;
  for (std::int64_t x = 0; x < out_width; ++x, out += 4) {
    // The block's four pixels; at an odd right edge the last column twice.
    const std::int64_t left = 2 * x, right = std::min(2 * x + 1, width - 1);
    float p[4][4];
    weighted(upper + 4 * left, p[0]);
    weighted(upper + 4 * right, p[1]);
    weighted(lower + 4 * left, p[2]);
    weighted(lower + 4 * right, p[3]);
    float mean[4];
    for (int c = 0; c < 4; ++c) {
      const double sum = double{p[0][c]} + p[1][c] + p[2][c] + p[3][c];
      mean[c] = static_cast<float>(sum / 4.0);
    }
    const float alpha = mean[3];
    for (int c = 0; c < 3; ++c) {
      const float colour = alpha > 0 ? mean[c] * 255.0f / alpha : 0.0f;
      out[c] = static_cast<std::uint8_t>(std::clamp(colour, 0.0f, 255.0f));
    }
    out[3] = static_cast<std::uint8_t>(alpha);
  }
}

PyramidBuilder::PyramidBuilder(const PyramidShape& shape, std::vector<PyramidLevel> levels,
                               int channels, bool alpha_weighted, bool top_first,
                               std::function<void(PyramidTile&&)> emit)
    : shape_(shape),
      channels_(channels),
      alpha_weighted_(alpha_weighted),
      top_first_(top_first),
      emit_(std::move(emit)) {
  const std::int64_t band = tile_of(shape) + 2 * overlap_of(shape);
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    LevelRows rows{*level, std::min(band, level->height),   {}, top_first ? 0 : level->height - 1,
                   0,      top_first ? 0 : level->rows - 1, {}};
    rows.ring.resize(static_cast<std::size_t>(rows.ring_rows * level->width * channels));
    if (level->index > 0) {
      rows.reduced.resize(static_cast<std::size_t>((level->width + 1) / 2 * channels));
    }
    levels_.push_back(std::move(rows));
  }
}

std::int64_t PyramidBuilder::held_bytes() const {
  std::int64_t bytes = 0;
  for (const LevelRows& rows : levels_) {
    bytes += static_cast<std::int64_t>(rows.ring.size() + rows.reduced.size());
  }
  return bytes;
}

std::uint8_t* PyramidBuilder::row_at(LevelRows& rows, std::int64_t y) {
  return rows.ring.data() + (y % rows.ring_rows) * rows.level.width * channels_;
}

void PyramidBuilder::push(const std::uint8_t* row) {
  push_into(0, row);
}

void PyramidBuilder::push_into(std::size_t index, const std::uint8_t* row) {
  LevelRows& rows = levels_[index];
  const PyramidLevel& level = rows.level;
  if (rows.pushed == level.height) return;  // a level gets no more rows than it has
  const std::int64_t y = rows.next_y;
  const std::int64_t row_bytes = level.width * channels_;
  std::memcpy(row_at(rows, y), row, static_cast<std::size_t>(row_bytes));
  ++rows.pushed;
  rows.next_y += top_first_ ? 1 : -1;
  // The bands whose last row, in the order of the pass, this is: at the bottom edge, where
  // bands are cut short, more than one.
  while (rows.next_tile_row >= 0 && rows.next_tile_row < level.rows) {
    const Band band = band_of(shape_, level, rows.next_tile_row);
    if (y != (top_first_ ? band.end - 1 : band.first)) break;
    emit_band(rows, rows.next_tile_row);
    rows.next_tile_row += top_first_ ? 1 : -1;
  }
  // The level below gets a row from each pair of rows, the second of the pass's order; the
  // last row of an odd height is paired with itself.
  if (index + 1 == levels_.size()) return;
  const bool odd_last = y == level.height - 1 && level.height % 2 != 0;
  const bool pair_done = top_first_ ? y % 2 == 1 || odd_last : y % 2 == 0;
  if (!pair_done) return;
  const std::int64_t upper = y - y % 2;
  const std::int64_t lower = std::min(upper + 1, level.height - 1);
  if (alpha_weighted_) {
    reduce_rows_with_alpha(row_at(rows, upper), row_at(rows, lower), level.width,
                           rows.reduced.data());
  } else {
    reduce_rows(row_at(rows, upper), row_at(rows, lower), level.width, channels_,
                rows.reduced.data());
  }
  push_into(index + 1, rows.reduced.data());
}

void PyramidBuilder::emit_band(LevelRows& rows, std::int64_t band) {
  const PyramidLevel& level = rows.level;
  for (std::int64_t column = 0; column < level.columns; ++column) {
    const TileRect rect = pyramid_tile(shape_, level, column, band);
    PyramidTile tile{level.index,       column,    band, rect.x2 - rect.x1,
                     rect.y2 - rect.y1, channels_, {}};
    tile.pixels.assign(static_cast<std::size_t>(tile.width * tile.height * channels_), 0);
    // The part of the tile within the level; an XYZ tile's rest stays zero.
    const std::int64_t inside_width = std::min(rect.x2, level.width) - rect.x1;
    const std::int64_t inside_end = std::min(rect.y2, level.height);
    for (std::int64_t y = rect.y1; y < inside_end; ++y) {
      std::memcpy(tile.pixels.data() + (y - rect.y1) * tile.width * channels_,
                  row_at(rows, y) + rect.x1 * channels_,
                  static_cast<std::size_t>(inside_width * channels_));
    }
    emit_(std::move(tile));
  }
}
