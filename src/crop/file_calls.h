// The engine's whole contact with the platform's files: a table of the few stream calls it
// makes, and two questions about paths. Everything platform-specific about files lives behind
// this header, and a test can make any one call fail by swapping its entry for a while.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct FileCalls {
  // Opens a path, given in UTF-8, for reading ("rb") or writing ("wb": created, or truncated
  // to empty), without a buffer of its own; null on failure. A path that names standard
  // output opens for writing as a duplicate of that stream, which goes on from where it
  // stands: a file opened for appending keeps its bytes, and a socket works as a pipe does.
  std::FILE* (*open)(const char* path, const char* mode);
  // One read of the input: up to count bytes, as many as the file or pipe has at hand, so
  // that a pipe whose writer waits is never waited on for more than it holds. 0 at the end of
  // the input or on an error, which look the same.
  std::size_t (*read)(std::FILE* stream, std::uint8_t* bytes, std::size_t count);
  // Writes all count bytes and returns how many were written: fewer only on an error.
  std::size_t (*write)(std::FILE* stream, const std::uint8_t* bytes, std::size_t count);
  // Moves the read position count bytes on without reading them; 0 on success.
  int (*seek_forward)(std::FILE* stream, std::int64_t count);
  // The length of the file behind the stream when it is a regular file, else -1: pipes,
  // devices, and whatever the platform cannot tell.
  std::int64_t (*regular_file_size)(std::FILE* stream);
  // 0 on success. Some file systems (NFS among them) report a failed write only here.
  int (*close)(std::FILE* stream);
};

// The platform's calls, unless a test has put others in.
extern FileCalls file_calls;

// What differs between the platforms, behind the table (file_calls_posix.cpp and
// file_calls_windows.cpp): opening a path, reading and seeking, and the size of a regular
// file. The input is read and seeked on its descriptor, never through the stream's own
// calls, which would keep a position of their own.
std::FILE* open_file(const char* path, const char* mode);
std::size_t read_file(std::FILE* stream, std::uint8_t* bytes, std::size_t count);
int seek_file_forward(std::FILE* stream, std::int64_t count);
std::int64_t regular_file_size(std::FILE* stream);

// Whether the two paths name one file: the same device and inode, so hard and symbolic links
// count. A path that names no file yet cannot be the input.
bool same_file(const char* input_path, const char* output_path);

// Whether writing to the path writes to this process's standard output: the path names the
// same file, pipe or device as file descriptor 1, or it is one of the names of that stream.
bool names_standard_output(const char* path);
