// write_kinds FOLDER [--pixel-kinds]: writes one BMP file of each kind that the tests build
// (files_of_every_kind, or with --pixel-kinds files_of_every_pixel_kind, 23 x 17 pixels) into
// FOLDER as NAME.bmp, for the tests that are not C++: the Python package's.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/kinds.h"

int main(int argc, char** argv) {
  const bool pixel_kinds = argc == 3 && std::string(argv[2]) == "--pixel-kinds";
  if (argc != 2 && !pixel_kinds) {
    std::fprintf(stderr, "Usage: write_kinds FOLDER [--pixel-kinds]\n");
    return 2;
  }
  const std::filesystem::path folder(argv[1]);
  std::filesystem::create_directories(folder);
  const std::vector<NamedFile> files =
      pixel_kinds ? files_of_every_pixel_kind(23, 17) : files_of_every_kind(23, 17);
  for (const NamedFile& file : files) {
    std::ofstream out(folder / (file.name + ".bmp"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.bytes.data()),
              static_cast<std::streamsize>(file.bytes.size()));
    if (!out) return 1;
  }
  return 0;
}
