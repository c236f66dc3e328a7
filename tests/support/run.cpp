#include "support/run.h"

#include "support/crop_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace {

// Drains both pipes together, whichever has something, until both are closed: reading one to
// its end first would deadlock once the child filled the other.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* texts[2] = {&out, &err};
  int open_count = 2;
  char buffer[1 << 16];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

void set_limit(int resource, long long bytes) {
  if (bytes < 0) return;
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  setrlimit(resource, &limit);
}

// A digest of a regular file's bytes (FNV-1a, and the length), read in pieces so that a
// large input costs the test no memory; nothing for anything else, such as a FIFO.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_digest(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream stream(path, std::ios::binary);
  std::uint64_t hash = 14695981039346656037u;
  std::uint64_t length = 0;
  char buffer[1 << 16];
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
    for (std::streamsize i = 0; i < stream.gcount(); ++i) {
      hash = (hash ^ static_cast<std::uint8_t>(buffer[i])) * 1099511628211u;
    }
    length += static_cast<std::uint64_t>(stream.gcount());
  }
  return std::pair{hash, length};
}

}  // namespace

RunResult run_tolvane(const std::vector<std::string>& arguments, const RunOptions& options) {
  const std::string report = std::filesystem::temp_directory_path() /
                             ("tolvane-peak-" + std::to_string(getpid()) + ".txt");
  std::vector<char*> argv;
  if (options.measure_memory) {
    argv = {const_cast<char*>(PEAK_RSS_BINARY), const_cast<char*>(report.c_str())};
  }
  argv.push_back(const_cast<char*>(TOLVANE_BINARY));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const auto input_before = arguments.empty() ? std::nullopt : file_digest(arguments[0]);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.standard_output_file.empty()) {
      dup2(out[1], 1);
    } else {
      const int file =
          open(options.standard_output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (file < 0) _exit(126);
      dup2(file, 1);
      close(file);
    }
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    set_limit(RLIMIT_FSIZE, options.file_size_limit);
    // Past the limit a write then fails with EFBIG instead of killing the process.
    if (options.file_size_limit >= 0) signal(SIGXFSZ, SIG_IGN);
    set_limit(RLIMIT_AS, options.address_space_limit);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);

  RunResult result{};
  read_both(out[0], err[0], result.output, result.errors);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (options.measure_memory) {
    std::ifstream(report) >> result.peak_rss_kib;
    std::filesystem::remove(report);
  }
  if (!options.expect_standard_error && !result.errors.empty()) {
    ADD_FAILURE() << "standard error: " << result.errors;
  }
  if (input_before && file_digest(arguments[0]) != input_before) {
    ADD_FAILURE() << "the run changed its input " << arguments[0];
  }
  return result;
}

std::vector<std::string> crop_arguments(const std::string& input, const std::string& output,
                                        const Window& window) {
  return {input,
          output,
          std::to_string(window.x1),
          std::to_string(window.y1),
          std::to_string(window.x2),
          std::to_string(window.y2)};
}

void expect_crop_succeeds(const ByteVector& input, const Window& window,
                          const ByteVector& trailing_profile) {
  TempDir dir;
  const std::string in = dir.file("in.bmp");
  const std::string out = dir.file("out.bmp");
  write_file(in, input);
  const RunResult run = run_tolvane(crop_arguments(in, out, window));
  EXPECT_EQ(run.output, reading(in) + writing(out));
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(crop_faults(input, read_file(out), window, trailing_profile),
            std::vector<std::string>{});
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::thread feed_fifo(const std::string& path, ByteVector bytes, std::size_t piece) {
  return std::thread([path, bytes = std::move(bytes), piece] {
    int fifo = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Opening for writing without blocking fails with ENXIO until a reader has it open.
    while ((fifo = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
      if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fcntl(fifo, F_SETFL, fcntl(fifo, F_GETFL) & ~O_NONBLOCK);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t count = std::min(piece, bytes.size() - at);
      // Each piece reaches the reader on its own; a short write means the reader left.
      if (write(fifo, bytes.data() + at, count) != static_cast<ssize_t>(count)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    close(fifo);
  });
}

ByteVector read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary | std::ios::ate);
  if (!stream) throw std::runtime_error("cannot read " + path);
  ByteVector bytes(static_cast<std::size_t>(stream.tellg()));
  stream.seekg(0);
  stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void write_file(const std::string& path, const ByteVector& bytes) {
  std::ofstream stream(path, std::ios::binary);
  stream.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw std::runtime_error("cannot write " + path);
}
