// For tests that put calls of their own into the engine's file_calls table: the platform's
// calls come back when the test ends, whatever it replaced.
#pragma once

#include <gtest/gtest.h>

#include "crop/file_calls.h"
#include "support/run.h"

class FileCallsTest : public testing::Test {
 protected:
  void TearDown() override { file_calls = saved_; }
  TempDir dir;

 private:
  FileCalls saved_ = file_calls;
};
