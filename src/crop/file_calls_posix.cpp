// The file calls on POSIX systems, where paths are bytes and taken as they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "crop/file_calls.h"

namespace {

// Writing to the path writes to standard output: a new stream on a duplicate of descriptor 1,
// so that its own close leaves standard output open. Opening the path again would truncate a
// file behind it and write from its start, over what came before, and a socket has no path
// to open at all.
std::FILE* open_standard_output() {
  const int duplicate = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return nullptr;
  std::FILE* stream = fdopen(duplicate, "wb");
  if (stream == nullptr) close(duplicate);
  return stream;
}

}  // namespace

std::FILE* open_file(const char* path, const char* mode) {
  const bool to_standard_output = std::strcmp(mode, "wb") == 0 && names_standard_output(path);
  std::FILE* stream = to_standard_output ? open_standard_output() : std::fopen(path, mode);
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

std::size_t read_file(std::FILE* stream, std::uint8_t* bytes, std::size_t count) {
  for (;;) {
    const ssize_t moved = read(fileno(stream), bytes, count);
    if (moved >= 0) return static_cast<std::size_t>(moved);
    if (errno != EINTR) return 0;
  }
}

int seek_file_forward(std::FILE* stream, std::int64_t count) {
  return lseek(fileno(stream), static_cast<off_t>(count), SEEK_CUR) < 0 ? -1 : 0;
}

std::int64_t regular_file_size(std::FILE* stream) {
  struct stat status {};
  if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

bool same_file(const char* input_path, const char* output_path) {
  std::error_code error;
  return std::filesystem::equivalent(input_path, output_path, error);
}

bool names_standard_output(const char* path) {
  struct stat standard_output {};
  struct stat named {};
  if (fstat(1, &standard_output) == 0 && stat(path, &named) == 0 &&
      standard_output.st_dev == named.st_dev && standard_output.st_ino == named.st_ino) {
    return true;
  }
  // Where stat cannot follow the name to the stream itself.
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    if (std::strcmp(path, name) == 0) return true;
  }
  return false;
}
