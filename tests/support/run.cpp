#include "support/run.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>

namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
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
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    if (options.file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
      // Past the limit a write then fails with EFBIG instead of killing the process.
      signal(SIGXFSZ, SIG_IGN);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);

  RunResult result{};
  result.output = read_all(out[0]);
  result.errors = read_all(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (options.measure_memory) {
    std::ifstream(report) >> result.peak_rss_kib;
    std::filesystem::remove(report);
  }
  // The tool writes nothing to standard error; a sanitizer's report would land there.
  if (!result.errors.empty()) ADD_FAILURE() << "standard error: " << result.errors;
  if (input_before && file_digest(arguments[0]) != input_before) {
    ADD_FAILURE() << "the run changed its input " << arguments[0];
  }
  return result;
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
