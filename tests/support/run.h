// Running the tool as a process, and the files around it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/bmp.h"

struct RunResult {
  int status;          // exit status, or -1 when the process did not exit normally
  std::string output;  // everything written to standard output
  std::string errors;  // everything written to standard error
};

// Runs the tolvane binary with these arguments after the program name.
RunResult run_tolvane(const std::vector<std::string>& arguments);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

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

ByteVector read_file(const std::string& path);
void write_file(const std::string& path, const ByteVector& bytes);
