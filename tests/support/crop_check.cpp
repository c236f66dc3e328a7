/*
 * Judges a crop by reading both files back and comparing them, from the coarse to the fine. An
 * unreadable file or a wrong shape ends the check at once, since later steps index by that shape;
 * then come the length, the profile, the header and last the rows. The header is compared as two
 * copies with the permitted differences blanked out.
 */
#include "support/crop_check.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr std::size_t kMostFaults = 4;

// Once full, add drops further lines and the row loops stop early.
struct Faults {
  std::vector<std::string> lines;
  bool full() const { return lines.size() >= kMostFaults; }
  void add(const std::string& line) {
    if (!full()) lines.push_back(line);
  }
};

}  // namespace

std::vector<std::string> crop_faults(const ByteVector& input, const ByteVector& output,
                                     const Window& window, const ByteVector& trailing_profile,
                                     RowComparison comparison) {
  Faults faults;
  BmpImage in, out;
  try {
    in = read_bmp(input, {window.x1, window.y1, window.x2, window.y2});
    out = read_bmp(output);
  } catch (const std::runtime_error& error) {
    return {error.what()};
  }
  const std::int64_t width = std::int64_t{window.x2} - window.x1;
  const std::int64_t height = std::int64_t{window.y2} - window.y1;
  if (out.width != width || out.height != height || out.top_down != in.top_down ||
      out.bit_count != in.bit_count) {
    return {"the header states " + std::to_string(out.width) + " x " + std::to_string(out.height) +
            (out.top_down ? " top-down" : " bottom-up") + " at " + std::to_string(out.bit_count) +
            " bits"};
  }
  const std::int64_t pixel_bytes = height * out.stride;
  const std::int64_t rows_end = in.off_bits + pixel_bytes;
  if (static_cast<std::int64_t>(output.size()) !=
      rows_end + static_cast<std::int64_t>(trailing_profile.size())) {
    faults.add("length " + std::to_string(output.size()));
  }
  if (get_u32(output, kBfSize) != output.size()) faults.add("bfSize is not the length");
  // Only the tail is compared; the length check above is what ties it to rows_end. An empty
  // profile compares nothing and passes.
  if (!std::equal(trailing_profile.begin(), trailing_profile.end(),
                  output.end() - static_cast<std::ptrdiff_t>(
                                     std::min(trailing_profile.size(), output.size())))) {
    faults.add("the colour profile does not follow the rows");
  }

  // Up to the rows, the output is the input but for the fields that state the window, and
  // for a stream's compression, which becomes BI_RGB (0).
  if (out.off_bits != in.off_bits || out.info_size != in.info_size) return {"the header's size"};
  // Both copies can be cut at the input's off_bits because the return above has ruled out a
  // different one.
  const auto head_size = static_cast<std::ptrdiff_t>(in.off_bits);
  ByteVector in_head(input.begin(), input.begin() + head_size);
  ByteVector out_head(output.begin(), output.begin() + head_size);
  const auto ignore = [&](std::size_t at, std::size_t size) {
    std::fill_n(in_head.begin() + static_cast<std::ptrdiff_t>(at), size, 0);
    std::fill_n(out_head.begin() + static_cast<std::ptrdiff_t>(at), size, 0);
  };
  ignore(kBfSize, 4);
  if (in.info_size == 12) {
    ignore(kBcWidth, 2);
    ignore(kBcHeight, 2);
  } else {
    ignore(kBiWidth, 4);
    ignore(kBiHeight, 4);
    // Whether a four-byte field lies within the info header, which starts at byte 14. For
    // biSizeImage at 34, info_size 40 gives 38 <= 54, but with 20 the header ends at 34 and the
    // field is not there.
    const auto held = [&](std::size_t at) { return at + 4 <= 14 + std::size_t{in.info_size}; };
    if (held(kBiSizeImage)) {
      const std::uint32_t size_image = get_u32(input, kBiSizeImage) == 0 ? 0 : pixel_bytes;
      if (get_u32(output, kBiSizeImage) != size_image) faults.add("biSizeImage");
      ignore(kBiSizeImage, 4);
    }
    if (in.run_length) {
      if (get_u32(output, kBiCompression) != 0) faults.add("biCompression is not BI_RGB");
      ignore(kBiCompression, 4);
    }
  }
  if (!trailing_profile.empty()) {
    // The field counts from the info header, hence the 14. For a 13 x 7 crop at 24 bits whose rows
    // start at 138, they end at 418 and the field must be 404.
    if (get_u32(output, kBv5ProfileData) != rows_end - 14) faults.add("bV5ProfileData");
    ignore(kBv5ProfileData, 4);
  }
  if (out_head != in_head) faults.add("the header or the bytes up to the rows differ");

  // The columns of the window inside the image, first_x .. end_x - 1.
  const std::int64_t first_x = std::clamp<std::int64_t>(window.x1, 0, in.width);
  // With first_x as the lower bound the span cannot be negative: a window from -10 to -2 gives 0
  // and 0, which is empty.
  const std::int64_t end_x = std::clamp<std::int64_t>(window.x2, first_x, in.width);
  ByteVector expected(static_cast<std::size_t>(out.stride));
  for (std::int64_t y = 0; y < height && !faults.full(); ++y) {
    const std::int64_t image_y = window.y1 + y;
    const std::uint8_t* row = row_of(out, y);
    if (comparison == RowComparison::kWholeRows) {
      // The row as it must be: the window's pixels inside the image, and zero bits elsewhere.
      std::fill(expected.begin(), expected.end(), 0);
      if (image_y >= 0 && image_y < in.height && first_x < end_x) {
        // A window starting at -3 in a 24-bit file leaves 72 zero bits before the first copied
        // pixel. The source offset counts from first_column because a stream's rows hold only the
        // region's columns.
        chunked_copy_bits(
            expected.data(), row_of(in, image_y), (first_x - window.x1) * out.bit_count,
            (first_x - in.first_column) * out.bit_count, (end_x - first_x) * out.bit_count);
      }
      if (std::equal(expected.begin(), expected.end(), row)) continue;
    }
    for (std::int64_t x = 0; x < width && !faults.full(); ++x) {
      const std::int64_t image_x = window.x1 + x;
      const bool inside = image_x >= 0 && image_x < in.width && image_y >= 0 && image_y < in.height;
      const std::uint64_t expected = inside ? pixel_at(in, image_x, image_y) : 0;
      if (pixel_at(out, x, y) != expected) {
        faults.add("pixel " + std::to_string(x) + "," + std::to_string(y) + " of the window");
      }
    }
    // 13 pixels at 24 bits fill 312 of a row's 320 bits, so bits 312 to 319 are padding.
    for (std::int64_t bit = width * out.bit_count; bit < out.stride * 8; ++bit) {
      if (bit_at(row, bit)) {
        faults.add("pad bit " + std::to_string(bit) + " of row " + std::to_string(y));
        break;
      }
    }
  }
  return faults.lines;
}
