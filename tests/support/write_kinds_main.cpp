// write_kinds FOLDER: writes one BMP file of each kind that the tests build (files_of_every_kind,
// 23 x 17 pixels) into FOLDER as NAME.bmp, for the tests that are not C++: the Python package's.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/kinds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: write_kinds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder(argv[1]);
  std::filesystem::create_directories(folder);
  for (const NamedFile& file : files_of_every_kind(23, 17)) {
    std::ofstream out(folder / (file.name + ".bmp"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.bytes.data()),
              static_cast<std::streamsize>(file.bytes.size()));
    if (!out) return 1;
  }
  return 0;
}
