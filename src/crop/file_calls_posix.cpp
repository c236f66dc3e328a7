// The file calls on POSIX systems, where paths are bytes and taken as they are.
#include "crop/file_calls.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>

std::FILE* open_file(const char* path, const char* mode) {
  std::FILE* stream = std::fopen(path, mode);
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

int seek_file_forward(std::FILE* stream, std::int64_t count) {
  return fseeko(stream, static_cast<off_t>(count), SEEK_CUR);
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
