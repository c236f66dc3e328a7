// The file calls on POSIX systems, where paths are bytes and taken as they are.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "crop/file_io.h"

namespace tolvane {

namespace {

// A system call that a signal may interrupt, retried until it is not.
template <class Call>
auto retried(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Waits until a descriptor that does not block can move bytes again: EAGAIN is no failure of
// a pipe whose other end is only slow.
bool waited_for(int fd, short events) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd ready{fd, events, 0};
  return retried([&] { return poll(&ready, 1, -1); }) >= 0;
}

// Keeps the writes on this thread from raising SIGPIPE or SIGXFSZ, which would end a process
// that left them at their default: both are blocked around the writes, and a signal that a
// write raised is taken off the thread before the mask is restored, unless one was pending
// already, which then stays for the process's own handling. The write fails with EPIPE or
// EFBIG either way, and the engine reports that.
class QuietWrites {
 public:
  QuietWrites() {
    sigemptyset(&quiet_);
    sigaddset(&quiet_, SIGPIPE);
    sigaddset(&quiet_, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &quiet_, &mask_);
    sigpending(&pending_before_);
  }
  ~QuietWrites() { pthread_sigmask(SIG_SETMASK, &mask_, nullptr); }
  QuietWrites(const QuietWrites&) = delete;
  QuietWrites& operator=(const QuietWrites&) = delete;

  // After a failed write: takes the signal it raised, keeping errno as the write left it.
  void take_raised() {
    const int error = errno;
    const int raised = error == EPIPE ? SIGPIPE : error == EFBIG ? SIGXFSZ : 0;
    if (raised != 0 && !sigismember(&pending_before_, raised)) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, raised);
      const timespec now{};
      retried([&] { return sigtimedwait(&one, nullptr, &now); });
    }
    errno = error;
  }

 private:
  sigset_t quiet_, mask_, pending_before_;
};

bool same_identity(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

FileIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev),
          {static_cast<std::uint64_t>(status.st_ino), 0}};
}

}  // namespace

int last_system_error() {
  return errno;
}

bool out_of_descriptors() {
  return errno == EMFILE || errno == ENFILE;
}

namespace {

// strerror_r comes in two kinds: POSIX's fills the buffer and returns 0, GNU's may return a
// text of its own instead.
[[maybe_unused]] const char* error_text_of(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text_of(const char* result, const char*) {
  return result;
}

}  // namespace

std::string system_error_text(int error) {
  char buffer[256] = {};
  return error_text_of(strerror_r(error, buffer, sizeof buffer), buffer);
}

int open_input_file(const char* path) {
  return retried([path] { return open(path, O_RDONLY | O_CLOEXEC); });
}

int standard_input_file() {
  return 0;
}

void widen_pipe(int fd) {
#ifdef F_SETPIPE_SZ
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  // What an unprivileged process may ask for at most; an old kernel has no such file.
  int most = 1 << 20;
  if (const int limit_file = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
      limit_file >= 0) {
    char text[32] = {};
    if (read(limit_file, text, sizeof text - 1) > 0) most = std::min(most, std::atoi(text));
    close(limit_file);
  }
  // A user past the limit on pipe buffers is refused (EPERM): then the buffer stays as it is.
  if (most > 0 && fcntl(fd, F_GETPIPE_SZ) < most) fcntl(fd, F_SETPIPE_SZ, most);
#else
  (void)fd;
#endif
}

std::int64_t file_position(int fd) {
  return lseek(fd, 0, SEEK_CUR);
}

std::int64_t read_file(int fd, std::uint8_t* bytes, std::int64_t count) {
  // One read moves at most SSIZE_MAX bytes, and Linux moves at most about 2 GiB.
  const auto part = static_cast<std::size_t>(std::min<std::int64_t>(count, INT_MAX));
  for (;;) {
    const ssize_t moved = retried([&] { return read(fd, bytes, part); });
    if (moved >= 0) return moved;
    if (!waited_for(fd, POLLIN)) return -1;
  }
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
  // own close leaves standard output open. Opening the path again would write from the start
  // of a file behind it, over what came before, and a socket has no path to open.
  standard_output = !create_new && names_standard_output(path);
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (create_new ? O_EXCL : 0);
  const int fd = standard_output ? fcntl(1, F_DUPFD_CLOEXEC, 3)
                                 : retried([&] { return open(path, mode, 0666); });
  if (fd >= 0) widen_pipe(fd);
  return fd;
}

bool empty_output_file(int fd) {
  return retried([fd] { return ftruncate(fd, 0); }) == 0;
}

int reopen_output_file(const char* path) {
  return retried([path] { return open(path, O_WRONLY | O_APPEND | O_CLOEXEC); });
}

bool file_size_limited() {
  rlimit limit{};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

bool write_file(int fd, const std::uint8_t* bytes, std::int64_t count, bool quietly) {
  std::optional<QuietWrites> quiet;
  if (quietly) quiet.emplace();
  while (count > 0) {
    const auto part = static_cast<std::size_t>(std::min<std::int64_t>(count, INT_MAX));
    const ssize_t moved = retried([&] { return write(fd, bytes, part); });
    if (moved < 0 && waited_for(fd, POLLOUT)) continue;
    if (moved <= 0) {
      if (moved < 0 && quiet) quiet->take_raised();
      return false;
    }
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
  identity = identity_of(status);
  regular = S_ISREG(status.st_mode);
  return true;
}

TargetLookup make_target_lookup() {
  TargetLookup lookup;
  struct stat status {};
  lookup.standard_output_known = fstat(1, &status) == 0;
  if (lookup.standard_output_known) lookup.standard_output = identity_of(status);
  return lookup;
}

bool output_target(const char* path, TargetLookup& lookup, OutputTarget& target) {
  struct stat status {};
  const bool found = stat(path, &status) == 0;
  const int error = errno;
  // A name of standard output that stat cannot follow to the stream (a socket).
  const bool standard_output =
      lookup.standard_output_known && !found &&
      (std::strcmp(path, "/dev/stdout") == 0 || std::strcmp(path, "/dev/fd/1") == 0 ||
       std::strcmp(path, "/proc/self/fd/1") == 0);
  if (found || standard_output) {
    target = {.exists = true,
              .identity = found ? identity_of(status) : lookup.standard_output,
              .name = {}};
    return true;
  }
  if (error != ENOENT) return false;
  // Not there yet: the folder it would be made in, and its name there.
  const char* const slash = std::strrchr(path, '/');
  const std::string folder = slash == nullptr ? std::string(".")
                             : slash == path  ? std::string("/")
                                              : std::string(path, slash);
  const char* const name = slash == nullptr ? path : slash + 1;
  if (*name == '\0') return false;
  auto [known, added] = lookup.folders.try_emplace(folder);
  if (added && stat(folder.c_str(), &status) == 0) known->second = identity_of(status);
  if (!known->second) return false;
  target = {.exists = false, .identity = *known->second, .name = name};
  return true;
}

bool is_null_device(const FileIdentity& identity) {
  struct stat null_device {};
  return stat("/dev/null", &null_device) == 0 && identity == identity_of(null_device);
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
      same_identity(standard_output, named)) {
    return true;
  }
  // Where stat cannot follow the name to the stream itself.
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    if (std::strcmp(path, name) == 0) return true;
  }
  return false;
}

}  // namespace tolvane
