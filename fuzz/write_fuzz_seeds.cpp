// write_fuzz_seeds FOLDER [BMP_FOLDER...]: writes seed inputs for crop_fuzzer into FOLDER:
// the kinds of file that the tests build, and every .bmp file under each BMP_FOLDER, each
// behind a few windows: one at a time, a window of whole rows, and all of them at once.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crop/crop.h"
#include "support/bmp.h"

using namespace tolvane;

namespace {

const Window kWindows[] = {{1, 1, 5, 5}, {-3, -2, 20, 9}, {0, 0, 1, 1}, {7, 3, 300, 4}};

// An input of crop_fuzzer: the count of windows less one, the windows, then the file.
ByteVector fuzz_input(const std::vector<Window>& windows, const ByteVector& file) {
  ByteVector input{static_cast<std::uint8_t>(windows.size() - 1)};
  for (const Window& w : windows) {
    const std::size_t at = input.size();
    input.resize(at + 16);
    put_u32(input, at, static_cast<std::uint32_t>(w.x1));
    put_u32(input, at + 4, static_cast<std::uint32_t>(w.y1));
    put_u32(input, at + 8, static_cast<std::uint32_t>(w.x2));
    put_u32(input, at + 12, static_cast<std::uint32_t>(w.y2));
  }
  input.insert(input.end(), file.begin(), file.end());
  return input;
}

// The width of the file's rows, as its header states it.
std::int32_t width_of(const ByteVector& file) {
  if (file.size() < 26) return 1;
  return get_u32(file, 14) == 12 ? get_u16(file, 18) : get_i32(file, 18);
}

void write_seeds(const std::filesystem::path& folder, const std::string& name,
                 const ByteVector& file) {
  std::vector<Window> windows(std::begin(kWindows), std::end(kWindows));
  windows.push_back({0, 1, width_of(file), 4});  // whole rows, written from where they are read
  int index = 0;
  const auto write = [&](const ByteVector& input) {
    std::ofstream(folder / (name + "-" + std::to_string(index++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
  };
  for (const Window& w : windows) write(fuzz_input({w}, file));
  write(fuzz_input({windows[0], windows[1], windows[3], windows[4]}, file));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: write_fuzz_seeds FOLDER [BMP_FOLDER...]\n", stderr);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  for (const std::uint16_t bits : {1, 2, 4, 8, 16, 24, 32, 64}) {
    const int colours = bits <= 8 ? 1 << bits : 0;
    for (const std::int32_t height : {7, -7}) {
      write_seeds(folder, "depth" + std::to_string(bits) + (height < 0 ? "-top-down" : ""),
                  make_bmp({.height = height, .bit_count = bits, .table = make_palette(colours)}));
    }
  }
  // Every length of header: OS/2 1.x, short OS/2 2.x ones, and the longer ones.
  for (const std::uint32_t info_size : {12u, 16u, 20u, 24u, 27u, 39u, 52u, 64u, 108u}) {
    write_seeds(folder, "header" + std::to_string(info_size),
                make_bmp({.bit_count = 8,
                          .info_size = info_size,
                          .table = make_palette(16, info_size == 12 ? 3 : 4)}));
  }
  // Each stream, with every code: runs, absolute runs with and without padding, a delta, an
  // early end of line, runs past the row's end, and end of bitmap.
  struct {
    const char* name;
    std::uint32_t compression;
    std::uint16_t bit_count;
    std::uint32_t info_size;
  } const streams[] = {{"rle8", kBiRle8, 8, 40},
                       {"rle4", kBiRle4, 4, 40},
                       {"rle24", kBiRle24, 24, 64},
                       {"rle24-short-header", kBiRle24, 24, 24}};
  for (const auto& stream : streams) {
    for (const std::int32_t height : {7, -7}) {
      RleWriter rle{stream.compression};
      rle.run(5, 0x123456).absolute({1, 2, 3}).end_of_line();
      rle.absolute({4, 5, 6, 7}).delta(2, 1).run(30, 0x654321).end_of_line();
      rle.run(2, 0x0F0F0F).end_of_line().run(13, 0xABCDEF).end_of_bitmap();
      write_seeds(folder, std::string(stream.name) + (height < 0 ? "-top-down" : ""),
                  make_bmp({.height = height,
                            .bit_count = stream.bit_count,
                            .compression = stream.compression,
                            .info_size = stream.info_size,
                            .table = make_palette(stream.bit_count <= 8 ? 16 : 0),
                            .stream = rle.bytes}));
    }
  }

  ByteVector v5 = make_bmp({.bit_count = 24, .info_size = 124});  // a profile after the rows
  const auto rows_end = static_cast<std::int64_t>(v5.size());
  v5.resize(v5.size() + 16, 0x42);
  point_to_profile(v5, kCsEmbedded, rows_end, 16);
  write_seeds(folder, "v5-profile", v5);

  for (int i = 2; i < argc; ++i) {
    if (!std::filesystem::is_directory(argv[i])) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
      if (entry.path().extension() != ".bmp") continue;
      std::ifstream stream(entry.path(), std::ios::binary);
      const ByteVector file(std::istreambuf_iterator<char>(stream), {});
      write_seeds(
          folder,
          entry.path().parent_path().filename().string() + "-" + entry.path().stem().string(),
          file);
    }
  }
  return 0;
}
