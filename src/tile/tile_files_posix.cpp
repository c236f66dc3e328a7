// The files around the tiles on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tile/tile_files.h"

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

FileId id_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// A call that a signal may interrupt, retried until it is not.
template <class Call>
auto retried(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

std::error_code sync_path(const std::string& path, int flags) {
  const int fd = retried([&] { return open(path.c_str(), flags | O_CLOEXEC); });
  if (fd < 0) return last_error();
  const std::error_code error = fsync(fd) == 0 ? std::error_code() : last_error();
  close(fd);
  return error;
}

// Opens the path for writing, with `flags` more, and writes all the bytes.
std::error_code write_whole(const std::string& path, int flags, const std::string& bytes) {
  const int fd = retried([&] { return open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666); });
  if (fd < 0) return last_error();
  std::error_code error;
  for (std::size_t done = 0; done < bytes.size() && !error;) {
    const ssize_t moved =
        retried([&] { return write(fd, bytes.data() + done, bytes.size() - done); });
    if (moved <= 0) {
      error = moved < 0 ? last_error() : std::make_error_code(std::errc::io_error);
    } else {
      done += static_cast<std::size_t>(moved);
    }
  }
  if (close(fd) != 0 && !error) error = last_error();
  return error;
}

}  // namespace

bool is_device_name(const std::string&) {
  return false;
}

std::optional<FileId> identity_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return id_of(status);
}

std::optional<FileId> identity_of_standard_input() {
  struct stat status {};
  if (fstat(0, &status) != 0) return std::nullopt;
  return id_of(status);
}

bool is_null_device(const FileId& file) {
  const std::optional<FileId> null_device = identity_of("/dev/null");
  return null_device && *null_device == file;
}

std::error_code sync_file(const std::string& path) {
  return sync_path(path, O_RDONLY);
}

std::error_code sync_folder(const std::string& path) {
  return sync_path(path, O_RDONLY | O_DIRECTORY);
}

std::optional<std::string> read_whole(const std::string& name, std::error_code& error) {
  const int fd =
      name == "-" ? 0 : retried([&] { return open(name.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    error = last_error();
    return std::nullopt;
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t moved = retried([&] { return read(fd, buffer, sizeof buffer); });
    if (moved <= 0) {
      if (moved < 0) error = last_error();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(moved));
  }
  if (fd != 0) close(fd);
  if (error) return std::nullopt;
  return text;
}

int system_error_now() {
  return errno;
}

bool is_taken_error(int system_error) {
  return system_error == EEXIST;
}

std::error_code write_new_file(const std::string& path, const std::string& bytes) {
  return write_whole(path, O_CREAT | O_EXCL, bytes);
}

std::error_code write_into_file(const std::string& path, const std::string& bytes) {
  return write_whole(path, 0, bytes);
}
