// Running the tool as a process, and the files around it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crop/crop.h"
#include "support/bmp.h"

// The engine's window, as the tests name it.
using tolvane::Window;

struct RunOptions {
  // POSIX only: the child's RLIMIT_FSIZE and RLIMIT_AS in bytes and RLIMIT_NOFILE (-1 leaves
  // them alone), and its peak resident memory, measured into peak_rss_kib.
  long long file_size_limit = -1;
  long long address_space_limit = -1;
  long long open_files_limit = -1;  // RLIMIT_NOFILE
  bool measure_memory = false;
  // The child's standard output goes to this file instead of the pipe that fills `output`.
  std::string standard_output_file = {};
  // POSIX only: descriptors that the child gets as its standard input and output instead
  // (-1: none, and the pipe that fills `output`), as a shell hands over a redirection.
  int standard_input_fd = -1;
  int standard_output_fd = -1;
  // The tool writes to standard error only when its output is standard output; any other
  // text there, such as a sanitizer's report, fails the test.
  bool expect_standard_error = false;
  // The folder the child starts in; empty for this process's own.
  std::string working_directory = {};
  // POSIX only: signals that the child starts with ignored, as nohup starts a command.
  std::vector<int> ignored_signals = {};
  // POSIX only: the user (and group) that the child runs as, where this process may set it
  // (root); -1 for this process's.
  int user = -1;
  // POSIX only: the child starts with standard output closed, as `>&-` starts a command.
  bool standard_output_closed = false;
};

struct RunResult {
  int status;              // exit status, or -1 when the process did not exit normally
  std::string output;      // everything written to standard output
  std::string errors;      // everything written to standard error
  long long peak_rss_kib;  // the tool's peak resident memory, when measured
};

// Runs the tolvane binary with these arguments after the program name. When the first
// argument names a regular file, fails the current test unless the run left its bytes as
// they were: no run may ever write to its input.
RunResult run_tolvane(const std::vector<std::string>& arguments, const RunOptions& options = {});

// Runs command[0] with the arguments that follow it (run_posix.cpp, run_windows.cpp). On
// POSIX the child starts with every signal at its default disposition and none blocked, as
// from a shell, whatever this process ignores.
RunResult run_process(const std::vector<std::string>& command, const RunOptions& options);

// The arguments of a crop of `input` into `output`.
std::vector<std::string> crop_arguments(const std::string& input, const std::string& output,
                                        const Window& window);

// Crops `input` as a process, and checks the lines, the exit status and every byte of the
// output (crop_faults).
void expect_crop_succeeds(const ByteVector& input, const Window& window,
                          const ByteVector& trailing_profile = {});

// The tool's progress lines for these paths.
inline std::string reading(const std::string& input) {
  return "Reading " + input + " ...\n";
}
inline std::string writing(const std::string& output) {
  return "Writing " + output + " ...\n";
}

// Paths in the tests are UTF-8 strings, as the tool takes them on every platform.
std::filesystem::path path_from_utf8(const std::string& utf8);
std::string utf8_of(const std::filesystem::path& path);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return utf8_of(path_ / path_from_utf8(name)); }

 private:
  std::filesystem::path path_;
};

// Names each case of a parameterised test after the `name` of its parameter.
struct ByName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& test) const {
    return test.param.name;
  }
};

// POSIX only: opens the FIFO at `path` for writing, blocking writes, once a reader has opened
// it; -1 when none has within ten seconds, so that a reader that never comes fails the test
// instead of hanging it.
int open_fifo_for_writing(const std::string& path);

// POSIX only: writes `bytes` into the FIFO at `path` in pieces of `piece` bytes, a pause after
// each, and then closes it, on a thread of its own. Gives up when no reader opens the FIFO
// within ten seconds, so that a tool that never opens it fails the test instead of hanging it.
std::thread feed_fifo(const std::string& path, ByteVector bytes, std::size_t piece);

ByteVector read_file(const std::string& path);
void write_file(const std::string& path, const ByteVector& bytes);
