// The library as the tests call it: sources and sinks in memory that count what they move and
// fail where a test says, and the crop of windows with them.
#pragma once

#include <functional>
#include <vector>

#include "support/bits.h"
#include "tolvane/tolvane.h"

// A source over bytes in memory, as a file or a pipe would give them.
struct MemorySource {
  ByteVector bytes;
  bool can_skip = true;  // a skip callback, as a file has and a pipe has not
  // What the size callback says; by default the bytes' count. -1 says "a pipe".
  std::function<std::int64_t(const MemorySource&)> claimed_size = {};
  bool skips_fail = false;
  // Where not empty, each read moves at most the next of these many bytes, round and round, as
  // a file over a network or a pipe may give fewer than asked for.
  std::vector<std::size_t> read_sizes = {};
  // What the crop has done with it.
  std::size_t position = 0;
  std::int64_t bytes_read = 0;
  std::int64_t bytes_skipped = 0;
  int skips = 0;
  int reads = 0;

  tolvane_source source();
};

// A sink that gathers what it is given, and can be made to fail.
struct MemorySink {
  ByteVector bytes;
  std::int64_t fail_after = -1;  // bytes that writes take before one fails; -1: none fails
  bool close_fails = false;
  int closed_with = -1;  // the status close was given, or -1 before it was called
  int closes = 0;

  tolvane_sink sink();
};

// One output of a crop into a sink.
tolvane_output output_to(MemorySink& sink, const tolvane_window& window);

// One output of a crop into pixels of the form (TOLVANE_RGB, ...) in `buffer`, which must
// hold the window's rows, each `stride` bytes from the last (0 for rows one after another).
tolvane_output pixels_to(ByteVector& buffer, const tolvane_window& window, int form,
                         std::size_t stride = 0);

// Crops each window out of `input` into a sink of its own, in one call, from memory; gives
// each output's status in `statuses` when it is not null. Sink i fails after fail_after[i]
// bytes, where that is given and not -1.
std::vector<MemorySink> crop_into_sinks(const ByteVector& input,
                                        const std::vector<tolvane_window>& windows,
                                        std::vector<int>* statuses = nullptr,
                                        const std::vector<std::int64_t>& fail_after = {});
