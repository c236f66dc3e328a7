// write_fuzz_seeds FOLDER [BMP_FOLDER...]: writes seed inputs for crop_fuzzer into FOLDER:
// the kinds of file that the tests build, and every .bmp file under each BMP_FOLDER, each
// behind a few windows.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "crop/crop.h"
#include "support/bmp.h"

namespace {

const Window kWindows[] = {{1, 1, 5, 5}, {-3, -2, 20, 9}, {0, 0, 1, 1}, {7, 3, 300, 4}};

void write_seeds(const std::filesystem::path& folder, const std::string& name,
                 const ByteVector& file) {
  int index = 0;
  for (const Window& w : kWindows) {
    ByteVector seed(16);
    put_u32(seed, 0, static_cast<std::uint32_t>(w.x1));
    put_u32(seed, 4, static_cast<std::uint32_t>(w.y1));
    put_u32(seed, 8, static_cast<std::uint32_t>(w.x2));
    put_u32(seed, 12, static_cast<std::uint32_t>(w.y2));
    seed.insert(seed.end(), file.begin(), file.end());
    std::ofstream(folder / (name + "-" + std::to_string(index++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()),
               static_cast<std::streamsize>(seed.size()));
  }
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
  ByteVector v5 = make_bmp({.bit_count = 24, .info_size = 124});
  put_u32(v5, kBv5CsType, 0x4D424544);  // 'MBED', a profile after the rows
  put_u32(v5, kBv5ProfileData, static_cast<std::uint32_t>(v5.size() - 14));
  put_u32(v5, kBv5ProfileSize, 16);
  v5.resize(v5.size() + 16, 0x42);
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
