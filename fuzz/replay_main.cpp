// Runs a fuzz target on each file given, and on each file in each folder given, once; options
// in libFuzzer's style (-runs=0) are ignored, and so are files whose names begin with a dot
// (.keep holds an empty folder in git). Without libFuzzer this is how kept inputs replay.
// Fails when a file or folder given does not exist, so that a replay cannot pass on nothing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void replay(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  const std::vector<char> bytes(std::istreambuf_iterator<char>(stream), {});
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("-")) continue;
    if (std::filesystem::is_directory(argument)) {
      for (const auto& entry : std::filesystem::directory_iterator(argument)) {
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) {
          replay(entry.path());
          ++count;
        }
      }
    } else if (std::filesystem::is_regular_file(argument)) {
      replay(argument);
      ++count;
    } else {
      std::fprintf(stderr, "no such file or folder: %s\n", argument.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "replayed %d inputs\n", count);
  return 0;
}
