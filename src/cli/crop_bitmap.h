// The tool's one crop: the library's crop of one window from one file into another, with the
// tool's lines.
#pragma once

#include <cstdint>
#include <cstdio>

// Where the tool's message lines go: standard output, or standard error when output_path
// writes to standard output, so that no line of text lands among the image's bytes.
std::FILE* message_stream(const char* output_path);

// The whole crop, from input_path to output_path. Prints "Reading <input> ..." and
// "Writing <output> ..." as it opens the files, and on failure one message line, all on
// message_stream(output_path). Returns true on success; false after a failure, with both
// files closed. A refusal comes before the output path is touched; after the output is
// opened, a failure leaves what was written so far. Takes x1 < x2 and y1 < y2.
bool crop_bitmap(const char* input_path, const char* output_path, std::int32_t x1, std::int32_t y1,
                 std::int32_t x2, std::int32_t y2);
