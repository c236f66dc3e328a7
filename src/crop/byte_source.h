// The input as a source of bytes, read strictly forward: the crop asks it to read, to show
// the bytes that follow (for the RLE decoder), or to skip, and never knows what kind of file
// it reads. Skipping seeks when the input is a regular file that holds every byte the crop
// could ask for, and reads and discards otherwise, so that a pipe and a short file fail in
// the same place and the same way as a full file read from start to end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "crop/row_blocks.h"

// How many bytes the source reads ahead for peek_bytes and reads through when it skips.
inline constexpr std::int64_t kSourceBufferBytes = 1 << 16;

struct ByteSource {
  std::FILE* stream;
  Bytes buffer;            // kSourceBufferBytes
  std::int64_t begin = 0;  // buffer[begin, end) is read from the stream and not yet used
  std::int64_t end = 0;
  std::int64_t position = 0;  // file offset of the next byte the source hands out
  bool seekable = false;      // skip_bytes may seek
};

ByteSource make_byte_source(std::FILE* stream);

// Lets skip_bytes seek from now on, if the input is a regular file at least input_end bytes
// long; a smaller one (cut short, or a procfs file that says 0) keeps being read through.
void allow_seeking(ByteSource& source, std::int64_t input_end);

// Moves up to count bytes into `bytes`; returns how many moved, fewer only at the end of the
// input.
std::int64_t read_some(ByteSource& source, std::uint8_t* bytes, std::int64_t count);

// Moves exactly count bytes, or raises "Error reading file".
void read_bytes(ByteSource& source, std::uint8_t* bytes, std::int64_t count);

// The bytes that follow, without using them up: at least `wanted` of them (at most
// kSourceBufferBytes), or all that are left when the input ends first.
std::span<const std::uint8_t> peek_bytes(ByteSource& source, std::int64_t wanted);

// Passes over count bytes, or raises "Error reading file" when the input ends first.
void skip_bytes(ByteSource& source, std::int64_t count);
