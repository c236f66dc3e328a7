/*
 * Turns a tile's pixels into the bytes of a BMP, PNG or JPEG file, held in memory. encode_tile
 * picks the encoder by format, and the encoder fills the caller's string and returns an empty
 * text, or a reason when it fails. libpng and libjpeg report an error by a longjmp back into their
 * encoder, which frees the library's objects and turns the saved message into that reason. No
 * state is kept between calls.
 */
#include "tile/tile_encoders.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifdef TOLVANE_HAVE_PNG
#include <png.h>
#endif
#ifdef TOLVANE_HAVE_JPEG
#include <jpeglib.h>
#endif

namespace {

// Low byte first, as BMP stores its numbers. The bytes are overwritten in place, so the string
// must already reach at + 2.
void put_u16(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8 & 0xFF);
}

// As put_u16 for four bytes: 2835, which is 0x0B13, is stored as 13 0B 00 00.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// 24-bit BI_RGB for RGB; 32-bit bit fields with an alpha mask in a BITMAPV4HEADER for RGBA,
// which readers take for alpha. Rows bottom first, as BMP stores them.
std::string encode_bmp(const TilePixels& tile, std::string& file) {
  const bool alpha = tile.channels == 4;
  const std::uint32_t info = alpha ? 108 : 40;
  // Rows are padded to a multiple of four bytes. An RGB row 5 pixels wide has 120 bits: (120 + 31)
  // / 32 * 4 gives 16 bytes, 15 of pixels and one of padding.
  const std::int64_t stride = (tile.width * (alpha ? 32 : 24) + 31) / 32 * 4;
  const std::int64_t offset = 14 + info;
  const std::int64_t size = offset + stride * tile.height;
  // The header keeps the file's size in 32 bits. The test comes before the casts below, which
  // would cut a larger size short, and before the string is touched.
  if (size > 0xFFFFFFFF) return "the tile is too large for a BMP file";
  // Zeroes the whole file at once, so header fields not set below and the padding at the end of
  // rows are already 0.
  file.assign(static_cast<std::size_t>(size), '\0');
  file[0] = 'B';
  file[1] = 'M';
  put_u32(file, 2, static_cast<std::uint32_t>(size));
  put_u32(file, 10, static_cast<std::uint32_t>(offset));
  put_u32(file, 14, info);
  put_u32(file, 18, static_cast<std::uint32_t>(tile.width));
  put_u32(file, 22, static_cast<std::uint32_t>(tile.height));
  put_u16(file, 26, 1);
  put_u16(file, 28, alpha ? 32 : 24);
  put_u32(file, 30, alpha ? 3 : 0);  // BI_BITFIELDS : BI_RGB
  put_u32(file, 34, static_cast<std::uint32_t>(stride * tile.height));
  put_u32(file, 38, 2835);  // 72 dpi, as tolvane's sample has
  put_u32(file, 42, 2835);
  if (alpha) {
    // Masks for red, green, blue and alpha, as read from a little-endian 32-bit pixel. They must
    // agree with the order in which the loop below stores the bytes: blue, green, red, alpha.
    put_u32(file, 54, 0x00FF0000);
    put_u32(file, 58, 0x0000FF00);
    put_u32(file, 62, 0x000000FF);
    put_u32(file, 66, 0xFF000000);
    put_u32(file, 70, 0x73524742);  // 'sRGB'
  }
  for (std::int64_t y = 0; y < tile.height; ++y) {
    const std::uint8_t* in = tile.pixels + y * tile.width * tile.channels;
    // The tile's top row goes last: with a height of 3, row 0 lands at offset + 2 * stride. Each
    // row's start is computed afresh, as out stops short of the padding.
    auto* out =
        reinterpret_cast<std::uint8_t*>(file.data()) + offset + (tile.height - 1 - y) * stride;
    for (std::int64_t x = 0; x < tile.width; ++x, in += tile.channels, out += tile.channels) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      if (alpha) out[3] = in[3];
    }
  }
  return {};
}

#ifdef TOLVANE_HAVE_PNG
// Shared by the callbacks through libpng's io and error pointers. The file belongs to the caller,
// and an empty message means that libpng gave no reason.
struct PngState {
  std::string* file;
  char message[200];
};

void png_write_bytes(png_structp png, png_bytep bytes, png_size_t count) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  state->file->append(reinterpret_cast<const char*>(bytes), count);
}

// The bytes go to a string, so there is nothing to flush. Given a null function instead, libpng
// would use its own, which takes the io pointer for a FILE.
void png_flush_nothing(png_structp) {}

// libpng requires that an error handler does not return. The message is copied, cut to 199
// characters if need be, before the jump abandons the frames that may hold it.
[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// The rows are handed over one by one, and png_write_bytes appends what libpng makes of them.
// After a failure the string may hold the start of a PNG, so only an empty result makes it usable.
std::string encode_png(const EncodeOptions& options, const TilePixels& tile, std::string& file) {
  file.clear();
  // On the heap, as what libpng's longjmp returns to must not be a local changed since setjmp.
  const auto state = std::make_unique<PngState>(PngState{&file, {}});
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, state.get(), png_failed, png_warned);
  if (png == nullptr) return "not enough memory for libpng";
  png_infop info = png_create_info_struct(png);
  // Errors raised by the libpng calls below come back here with a nonzero setjmp. Without an info
  // struct setjmp is not reached, the message is still empty, and the text is "libpng: failed".
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return std::string("libpng: ") + (state->message[0] != '\0' ? state->message : "failed");
  }
  png_set_write_fn(png, state.get(), png_write_bytes, png_flush_nothing);
  png_set_compression_level(png, options.compression);
  // No filter when the rows are stored, the cheap one of the left neighbour otherwise.
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 options.compression == 0 ? PNG_FILTER_NONE : PNG_FILTER_SUB);
  png_set_IHDR(png, info, static_cast<png_uint_32>(tile.width),
               static_cast<png_uint_32>(tile.height), 8,
               tile.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (std::int64_t y = 0; y < tile.height; ++y) {
    png_write_row(png, tile.pixels + y * tile.width * tile.channels);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return {};
}
#endif

#ifdef TOLVANE_HAVE_JPEG
// The manager must stay the first member: libjpeg knows only its address, and jpeg_failed casts
// that back to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's own error_exit, which would end the process. The text is formatted
// before the jump, while the error's details are at hand.
[[noreturn]] void jpeg_failed(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  error->manager.format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

// A JPEG has no alpha: the pixels are laid over the background.
std::vector<std::uint8_t> flattened(const TilePixels& tile, std::uint32_t background) {
  const std::uint32_t under[3] = {background >> 16 & 0xFF, background >> 8 & 0xFF,
                                  background & 0xFF};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(tile.width * tile.height * 3));
  const std::uint8_t* in = tile.pixels;
  // Steps three bytes out and four in, so the tile must have four channels; encode_jpeg calls this
  // for no other.
  for (std::size_t i = 0; i < rgb.size(); i += 3, in += 4) {
    const std::uint32_t a = in[3];
    for (std::size_t c = 0; c < 3; ++c) {
      // Adding 127 rounds to the nearest value. A byte of 200 with alpha 128 over 255 gives (25600
      // + 32385 + 127) / 255 = 227; alpha 255 keeps the pixel and alpha 0 gives the background
      // exactly.
      rgb[i + c] = static_cast<std::uint8_t>((in[c] * a + under[c] * (255 - a) + 127) / 255);
    }
  }
  return rgb;
}

// What libjpeg's longjmp returns to, on the heap, as no local changed since setjmp may be.
struct JpegRun {
  jpeg_compress_struct info{};
  JpegError error{};
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
};

std::string encode_jpeg(const EncodeOptions& options, const TilePixels& tile, std::string& file) {
  // Made before setjmp and kept to the end of the function, since pixels points into it for a tile
  // with alpha. An RGB tile is read in place.
  const std::vector<std::uint8_t> rgb =
      tile.channels == 4 ? flattened(tile, options.background) : std::vector<std::uint8_t>();
  const std::uint8_t* const pixels = tile.channels == 4 ? rgb.data() : tile.pixels;
  const auto run = std::make_unique<JpegRun>();
  jpeg_compress_struct& info = run->info;
  // The error manager and the jump target must both be ready before jpeg_create_compress, which
  // can itself raise an error.
  info.err = jpeg_std_error(&run->error.manager);
  run->error.manager.error_exit = jpeg_failed;
  if (setjmp(run->error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(run->bytes);
    return std::string("libjpeg: ") + run->error.message;
  }
  jpeg_create_compress(&info);
  // With a null buffer and size 0, libjpeg allocates the output with malloc and enlarges it as
  // needed, hence std::free rather than delete.
  jpeg_mem_dest(&info, &run->bytes, &run->size);
  info.image_width = static_cast<JDIMENSION>(tile.width);
  info.image_height = static_cast<JDIMENSION>(tile.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, options.quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the row. The
  // 64-bit factor keeps the offset from overflowing in a large tile.
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(pixels + std::int64_t{info.next_scanline} * tile.width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // The buffer's final address and size are set by jpeg_finish_compress, so the copy comes after
  // it. Until here the caller's string is untouched.
  file.assign(reinterpret_cast<const char*>(run->bytes), run->size);
  jpeg_destroy_compress(&info);
  std::free(run->bytes);
  return {};
}
#endif

}  // namespace

// Matches exactly, so "PNG" in capitals is not a format. "jpg" and "jpeg" give the same value, for
// which tile_extension answers "jpeg".
std::optional<TileFormat> tile_format_named(const std::string& name) {
  if (name == "png") return TileFormat::kPng;
  if (name == "jpeg" || name == "jpg") return TileFormat::kJpeg;
  if (name == "bmp") return TileFormat::kBmp;
  return std::nullopt;
}

const char* tile_extension(TileFormat format) {
  switch (format) {
    case TileFormat::kPng:
      return "png";
    case TileFormat::kJpeg:
      return "jpeg";
    case TileFormat::kBmp:
      break;
  }
  return "bmp";
}

bool tile_format_built(TileFormat format) {
  switch (format) {
    case TileFormat::kPng:
#ifdef TOLVANE_HAVE_PNG
      return true;
#else
      return false;
#endif
    case TileFormat::kJpeg:
#ifdef TOLVANE_HAVE_JPEG
      return true;
#else
      return false;
#endif
    case TileFormat::kBmp:
      break;
  }
  return true;
}

// Words for PNG or JPEG only: whatever is not PNG gets the JPEG text, so this is not to be asked
// about BMP.
std::string tile_format_missing(TileFormat format) {
  return format == TileFormat::kPng
             ? "this tolvane-tile was built without libpng, and writes no PNG tiles"
             : "this tolvane-tile was built without libjpeg, and writes no JPEG tiles";
}

std::string encode_tile(TileFormat format, const EncodeOptions& options, const TilePixels& tile,
                        std::string& file) {
  (void)options;  // a build with neither encoder has nothing to tune
  switch (format) {
    case TileFormat::kPng:
#ifdef TOLVANE_HAVE_PNG
      return encode_png(options, tile, file);
#else
      break;
#endif
    case TileFormat::kJpeg:
#ifdef TOLVANE_HAVE_JPEG
      return encode_jpeg(options, tile, file);
#else
      break;
#endif
    case TileFormat::kBmp:
      return encode_bmp(tile, file);
  }
  // Reached when the format's encoder is not in this build; BMP has returned by then. The string
  // is left as it was.
  return tile_format_missing(format);
}

// Compares each pixel with the first, alpha included, so two fully transparent pixels of different
// colour count as different. A tile of one pixel, or of none, gives true.
bool tile_is_one_colour(const TilePixels& tile) {
  const std::size_t pixel = static_cast<std::size_t>(tile.channels);
  const std::size_t bytes = static_cast<std::size_t>(tile.width * tile.height) * pixel;
  for (std::size_t at = pixel; at < bytes; at += pixel) {
    if (std::memcmp(tile.pixels, tile.pixels + at, pixel) != 0) return false;
  }
  return true;
}
