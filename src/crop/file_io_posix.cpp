// The file calls on POSIX systems, where paths are bytes and taken as they are.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "crop/file_io.h"

namespace {

// A system call that a signal may interrupt, retried until it is not.
template <class Call>
auto retried(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace

int open_input_file(const char* path) {
  return retried([path] { return open(path, O_RDONLY | O_CLOEXEC); });
}

int standard_input_file() {
  return 0;
}

std::int64_t file_position(int fd) {
  return lseek(fd, 0, SEEK_CUR);
}

std::int64_t read_file(int fd, std::uint8_t* bytes, std::int64_t count) {
  // One read moves at most SSIZE_MAX bytes, and Linux moves at most about 2 GiB.
  const auto part = static_cast<std::size_t>(std::min<std::int64_t>(count, INT_MAX));
  const ssize_t moved = retried([&] { return read(fd, bytes, part); });
  return moved > 0 ? moved : 0;
}

bool skip_file(int fd, std::int64_t count) {
  return lseek(fd, static_cast<off_t>(count), SEEK_CUR) >= 0;
}

std::int64_t regular_file_size(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

int open_output_file(const char* path, bool create_new, bool& standard_output) {
  // Writing to the path writes to standard output: a duplicate of descriptor 1, so that its
  // own close leaves standard output open. Opening the path again would truncate a file behind
  // it and write from its start, over what came before, and a socket has no path to open.
  standard_output = names_standard_output(path);
  if (standard_output) return fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (create_new ? O_EXCL : O_TRUNC);
  return retried([&] { return open(path, mode, 0666); });
}

int reopen_output_file(const char* path) {
  return retried([path] { return open(path, O_WRONLY | O_APPEND | O_CLOEXEC); });
}

bool write_file(int fd, const std::uint8_t* bytes, std::int64_t count) {
  while (count > 0) {
    const auto part = static_cast<std::size_t>(std::min<std::int64_t>(count, INT_MAX));
    const ssize_t moved = retried([&] { return write(fd, bytes, part); });
    if (moved <= 0) return false;
    bytes += moved;
    count -= moved;
  }
  return true;
}

bool close_file(int fd) {
  // POSIX leaves the descriptor's state unspecified after EINTR, and Linux has closed it: one
  // call, then, whatever it says.
  return close(fd) == 0;
}

bool file_identity(int fd, FileIdentity& identity, bool& regular) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  identity = {static_cast<std::uint64_t>(status.st_dev),
              {static_cast<std::uint64_t>(status.st_ino), 0}};
  regular = S_ISREG(status.st_mode);
  return true;
}

std::size_t open_file_budget() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 16, 4096);
}

bool same_file(const char* path, const char* other_path) {
  std::error_code error;
  return std::filesystem::equivalent(path, other_path, error);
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
