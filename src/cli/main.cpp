// tolvane input.bmp output.bmp x1 y1 x2 y2: crops the window x1 <= x < x2, y1 <= y < y2.
// Exit status 0 on success and 1 on every failure. All messages go to standard output, or to
// standard error when the output path is standard output itself.
#include <cstdio>
#include <optional>

#include "cli/coordinate.h"
#include "cli/crop_bitmap.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>
#else
#include <csignal>
#endif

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

#ifdef _WIN32
std::string utf8_from_wide(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
  utf8.pop_back();  // the terminating zero, which the string keeps on its own
  return utf8;
}
#endif

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over in UTF-16. The engine takes paths in UTF-8 and prints them
// as they came, so that a name in any script opens and the lines are the same bytes on every
// platform; and the lines end in "\n" alone, as on every other platform.
int wmain(int argc, wchar_t** wide_argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(utf8_from_wide(wide_argv[i]));
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  // A write to a pipe that nobody reads, or past the file-size limit, would otherwise end the
  // process by a signal, with no message and a status of neither 0 nor 1. Ignored, they fail
  // the write instead: the image's as "Error writing file", a message line's unreported.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return run(argc, argv);
}
#endif
