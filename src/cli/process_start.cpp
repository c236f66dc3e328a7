/*
 * Adapts the process to its platform before the command line is read: argument encoding and stream
 * modes on Windows, signal handling elsewhere.
 */
#include "cli/process_start.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace {

std::string utf8_from_wide(const wchar_t* text) {
  // Given -1 as length, the call counts the terminating zero too, so an empty argument gives 1 and
  // 0 means failure.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
  utf8.pop_back();  // the terminating zero, which the string keeps on its own
  return utf8;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, wchar_t** wide_argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> arguments;
  // A failed conversion still adds an empty string, so later arguments keep their positions.
  for (int i = 0; i < argc; ++i) arguments.push_back(utf8_from_wide(wide_argv[i]));
  return arguments;
}

void ignore_write_signals() {}
#else
#include <csignal>

void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}
#endif
