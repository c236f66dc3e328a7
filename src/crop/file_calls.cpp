// The table of file calls: the C library's streams, and what each platform does its own way.
#include "crop/file_calls.h"

namespace {

std::size_t write_stream(std::FILE* stream, const std::uint8_t* bytes, std::size_t count) {
  return std::fwrite(bytes, 1, count, stream);
}

int close_stream(std::FILE* stream) {
  return std::fclose(stream);
}

}  // namespace

FileCalls file_calls = {
    .open = open_file,
    .read = read_file,
    .write = write_stream,
    .seek_forward = seek_file_forward,
    .regular_file_size = regular_file_size,
    .close = close_stream,
};
