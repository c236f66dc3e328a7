// Running the tool as a process on POSIX systems: fork and exec, with both pipes drained
// together, and the limits that only POSIX can set.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "support/run.h"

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

// What a process started from a shell has: every signal at its default disposition, none
// blocked. A disposition of SIG_IGN, such as the tests' own for SIGPIPE, would otherwise pass
// through exec to the tool and hide what a user of it sees.
void reset_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &default_action, nullptr);  // fails, harmlessly, for a few
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void set_limit(int resource, long long bytes) {
  if (bytes < 0) return;
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  setrlimit(resource, &limit);
}

}  // namespace

RunResult run_process(const std::vector<std::string>& command, const RunOptions& options) {
  const std::string report = std::filesystem::temp_directory_path() /
                             ("tolvane-peak-" + std::to_string(getpid()) + ".txt");
  std::vector<char*> argv;
  if (options.measure_memory) {
    argv = {const_cast<char*>(PEAK_RSS_BINARY), const_cast<char*>(report.c_str())};
  }
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.standard_output_fd >= 0) {
      dup2(options.standard_output_fd, 1);
    } else if (options.standard_output_file.empty()) {
      dup2(out[1], 1);
    } else {
      const int file =
          open(options.standard_output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (file < 0) _exit(126);
      dup2(file, 1);
      close(file);
    }
    if (options.standard_input_fd >= 0) dup2(options.standard_input_fd, 0);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    reset_signals();
    for (const int ignored : options.ignored_signals) signal(ignored, SIG_IGN);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
      _exit(126);
    }
    set_limit(RLIMIT_FSIZE, options.file_size_limit);
    set_limit(RLIMIT_AS, options.address_space_limit);
    set_limit(RLIMIT_NOFILE, options.open_files_limit);
    if (options.standard_output_closed) close(1);
    if (options.user >= 0 && (setgid(static_cast<gid_t>(options.user)) != 0 ||
                              setuid(static_cast<uid_t>(options.user)) != 0)) {
      _exit(126);
    }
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
  return result;
}

int open_fifo_for_writing(const std::string& path) {
  int fifo = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Opening for writing without blocking fails with ENXIO until a reader has it open.
  while ((fifo = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fcntl(fifo, F_SETFL, fcntl(fifo, F_GETFL) & ~O_NONBLOCK);
  return fifo;
}

std::thread feed_fifo(const std::string& path, ByteVector bytes, std::size_t piece) {
  return std::thread([path, bytes = std::move(bytes), piece] {
    const int fifo = open_fifo_for_writing(path);
    if (fifo < 0) return;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t count = std::min(piece, bytes.size() - at);
      // Each piece reaches the reader on its own; a short write means the reader left.
      if (write(fifo, bytes.data() + at, count) != static_cast<ssize_t>(count)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    close(fifo);
  });
}
