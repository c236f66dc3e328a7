// tolvane input.bmp output.bmp x1 y1 x2 y2: crops the window x1 <= x < x2, y1 <= y < y2.
// Exit status 0 on success and 1 on every failure. All messages go to standard output, or to
// standard error when the output path is standard output itself.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/coordinate.h"
#include "cli/crop_bitmap.h"
#include "cli/process_start.h"

namespace {

int run(int argc, char** argv) {
  const char* const usage = "Usage: tolvane input.bmp output.bmp x1 y1 x2 y2\n";
  std::FILE* const messages = argc > 2 ? message_stream(argv[2]) : stdout;
  if (argc < 7) {
    std::fputs(usage, messages);
    return 1;
  }
  std::int32_t corner[4];  // x1, y1, x2, y2, from arguments 3 to 6
  for (int i = 0; i < 4; ++i) {
    const std::optional<std::int32_t> value = read_coordinate(argv[3 + i]);
    if (!value) {
      std::fputs(usage, messages);
      return 1;
    }
    corner[i] = *value;
  }
  const auto [x1, y1, x2, y2] = corner;
  if (x1 >= x2 || y1 >= y2) {
    std::fputs("(x1,y1) has to be lower than (x2,y2)\n", messages);
    return 1;
  }
  return crop_bitmap(argv[1], argv[2], x1, y1, x2, y2) ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** wide_argv) {
  std::vector<std::string> arguments = utf8_arguments(argc, wide_argv);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  ignore_write_signals();
  return run(argc, argv);
}
#endif
