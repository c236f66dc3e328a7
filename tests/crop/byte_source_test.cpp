// The byte source, and the crop through it, with sources that count what they move: an input
// that can skip and holds every byte the crop needs is read only where the window is, and
// anything else is read through from start to end.
#include "crop/byte_source.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crop/row_source.h"

#include "support/bmp.h"
#include "support/library.h"

using namespace tolvane;

namespace {

ByteVector numbered_bytes(std::size_t count) {
  ByteVector bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return bytes;
}

TEST(ByteSource, SkipsOnlyWhereTheInputHoldsEveryByteAskedFor) {
  const struct {
    const char* name;
    std::int64_t input_end;  // what the crop says it may read up to
    std::int64_t size;       // what the source says it holds; -1 for a pipe
    bool can_skip;
    bool skips;
  } cases[] = {
      {"holds every byte", 10000, 10000, true, true},
      {"holds more", 9000, 10000, true, true},
      {"is cut short", 10001, 10000, true, false},
      {"says it is empty, as procfs does", 100, 0, true, false},
      {"is a pipe", 100, -1, true, false},
      {"has no skip", 100, 10000, false, false},
  };
  for (const auto& c : cases) {
    MemorySource memory{.bytes = numbered_bytes(10000), .can_skip = c.can_skip};
    memory.claimed_size = [size = c.size](const MemorySource&) { return size; };
    ByteSource source = make_byte_source(memory.source());
    allow_skipping(source, c.input_end);
    std::uint8_t first[10], later[10];
    read_bytes(source, first, 10);
    skip_bytes(source, 5000);
    read_bytes(source, later, 10);
    EXPECT_EQ(memory.skips, c.skips ? 1 : 0) << c.name;
    EXPECT_EQ(memory.bytes_read, c.skips ? 20 : 5020) << c.name;
    EXPECT_EQ(source.position, 5020) << c.name;
    EXPECT_TRUE(std::equal(later, later + 10, memory.bytes.begin() + 5010)) << c.name;
  }
}

TEST(ByteSource, PeekShowsTheBytesThatFollowWithoutUsingThemUp) {
  MemorySource memory{.bytes = numbered_bytes(1000), .can_skip = false};
  ByteSource source = make_byte_source(memory.source());
  skip_bytes(source, 100);
  const auto ahead = peek_bytes(source, 50);
  ASSERT_EQ(ahead.size(), 900u);  // as much as the buffer could take
  EXPECT_EQ(ahead[0], memory.bytes[100]);
  EXPECT_EQ(source.position, 100);
  std::uint8_t bytes[20];
  skip_bytes(source, 10);
  read_bytes(source, bytes, 20);
  EXPECT_TRUE(std::equal(bytes, bytes + 20, memory.bytes.begin() + 110));
  EXPECT_EQ(peek_bytes(source, 2000).size(), 870u);  // all that is left
  EXPECT_THROW(skip_bytes(source, 871), const char*);
}

// A 24-bit file 100 pixels wide of 1000 rows of 300 bytes, bottom row first.
constexpr std::int64_t kStride = 300;
ByteVector tall_file() {
  return make_bmp({.width = 100, .height = 1000, .bit_count = 24});
}

// Crops the window out of the source into a sink; gives the output's status.
int crop(MemorySource& memory, MemorySink& sink, const tolvane_window& window) {
  const tolvane_source source = memory.source();
  tolvane_output output = output_to(sink, window);
  tolvane_crop_source(&source, &output, 1, nullptr);
  return output.status;
}

TEST(CropThroughASource, ThatCanSkipReadsOnlyTheWindowsRows) {
  MemorySource memory{.bytes = tall_file()};
  MemorySink sink;
  // Image rows 500 .. 509 are stored rows 490 .. 499; of each, the window's columns 10 .. 19,
  // bytes 30 .. 59, and the byte on either side that the bit copy may read: 29 .. 61. Rows this
  // narrow are read as one, from the first row's byte 29 to the last row's 61.
  EXPECT_EQ(crop(memory, sink, {10, 500, 20, 510}), TOLVANE_OK);
  EXPECT_EQ(memory.bytes_read, 54 + 9 * kStride + 33);
  // Past the rows before the window, to its first byte, past its last row's end, and past the
  // rows after it.
  EXPECT_EQ(memory.skips, 4);
  EXPECT_EQ(memory.bytes_skipped, (490 + 500) * kStride + kStride - 33);
  EXPECT_EQ(sink.bytes, crop_into_sinks(tall_file(), {{10, 500, 20, 510}})[0].bytes);
}

TEST(CropThroughASource, ThatIsAPipeOrCutShortReadsEveryByte) {
  const ByteVector whole = tall_file();
  for (const bool pipe : {true, false}) {
    MemorySource memory{.bytes = whole};
    if (pipe) {
      memory.can_skip = false;
      memory.claimed_size = [](const MemorySource&) { return std::int64_t{-1}; };
    } else {
      memory.bytes.pop_back();  // the last row is cut short
    }
    MemorySink sink;
    EXPECT_EQ(crop(memory, sink, {10, 500, 20, 510}),
              pipe ? TOLVANE_OK : TOLVANE_ERROR_READING_FILE);
    EXPECT_EQ(memory.bytes_read, static_cast<std::int64_t>(memory.bytes.size()))
        << (pipe ? "pipe" : "short");
    EXPECT_EQ(memory.skips, 0);
  }
}

TEST(CropThroughASource, ThatShrankAfterItsSizeWasTakenFailsToRead) {
  // The size says the whole file; the rows from image row 200 up are gone.
  const ByteVector whole = tall_file();
  MemorySource memory{.bytes = ByteVector(whole.begin(), whole.begin() + 54 + 799 * kStride + 17)};
  memory.claimed_size = [size = whole.size()](const MemorySource&) {
    return static_cast<std::int64_t>(size);
  };
  MemorySink sink;
  EXPECT_EQ(crop(memory, sink, {10, 100, 20, 110}), TOLVANE_ERROR_READING_FILE);
  // What was written stays: the header alone, as no window row arrived.
  EXPECT_EQ(sink.bytes.size(), 54u);
}

TEST(CropThroughASource, WhoseSkipFailsFailsToRead) {
  MemorySource memory{.bytes = tall_file(), .skips_fail = true};
  MemorySink sink;
  EXPECT_EQ(crop(memory, sink, {10, 500, 20, 510}), TOLVANE_ERROR_READING_FILE);
  // The skip past the rows before the window failed: the header alone was written.
  EXPECT_EQ(sink.bytes.size(), 54u);
}

TEST(CropThroughASource, ThatShrinksBeforeTheLastSkipFailsToRead) {
  // The window is the first 10 stored rows. Once they have gone out, the input loses every row
  // after them; the crop's last step is a skip past those rows, which succeeds past the end.
  MemorySource memory{.bytes = tall_file()};
  memory.claimed_size = [](const MemorySource& source) {
    return source.skips == 0 ? 54 + 1000 * kStride : 54 + 10 * kStride;
  };
  MemorySink sink;
  EXPECT_EQ(crop(memory, sink, {10, 990, 20, 1000}), TOLVANE_ERROR_READING_FILE);
  // The window's rows went out before the skip: 10 rows of 10 pixels, 32 bytes each.
  EXPECT_EQ(sink.bytes.size(), 54u + 10 * 32);
}

TEST(CropThroughASource, ThatLostTheEndOfItsLastRowFailsToRead) {
  // The window is in the last stored rows, and only its own bytes of each row are read; the
  // last row's bytes after them have gone since the size was taken, before the first skip.
  const ByteVector whole = tall_file();
  MemorySource memory{.bytes = ByteVector(whole.begin(), whole.end() - 100)};
  memory.claimed_size = [size = whole.size()](const MemorySource& source) {
    return static_cast<std::int64_t>(source.skips == 0 ? size : source.bytes.size());
  };
  MemorySink sink;
  EXPECT_EQ(crop(memory, sink, {10, 0, 20, 10}), TOLVANE_ERROR_READING_FILE);
  EXPECT_LT(memory.bytes_read, 20 * kStride);  // the window's parts alone
}

}  // namespace

// The input is told the spans of a pass over parts of rows before they are read, a batch at a
// time, at offsets from its next byte: the bytes that the reads then take, every part's among
// them.
TEST(RowParts, AreToldToTheInputBeforeTheyAreRead) {
  // Ten rows a block, each of a hundred parts of 10 bytes, 1000 bytes apart: once the gaps read
  // through have spent their allowance, each part is read alone, and there are some hundreds.
  constexpr std::int64_t stride = 100000;
  std::vector<RowPart> parts;
  for (std::int64_t at = 0; at < stride; at += 1000) parts.push_back({at, at + 10});
  static MemorySource memory;
  memory = MemorySource{.bytes = numbered_bytes(20 * stride)};
  static std::vector<ByteSpan> told;  // from the input's start
  static std::vector<std::size_t> batches;
  told.clear();
  batches.clear();
  SourceHooks hooks;
  hooks.prefetch = [](void*, std::span<const ByteSpan> spans) {
    const auto next = static_cast<std::int64_t>(memory.position);
    for (const ByteSpan& span : spans) told.push_back({next + span.start, next + span.end});
    batches.push_back(spans.size());
  };
  ByteSource source = make_byte_source(memory.source(), hooks);
  allow_skipping(source, 20 * stride);
  RowSource rows = make_row_source(source, RowCoding::kPlain, stride / 3, stride, 20, 0, 0);
  InputBlock block = make_input_block(stride, 20);
  ASSERT_EQ(block.capacity, 10);
  ASSERT_EQ(read_rows(rows, block, 10, parts), 10);

  EXPECT_GT(batches.size(), 1u);
  for (const std::size_t batch : batches) EXPECT_LE(batch, 256u);
  std::int64_t told_bytes = 0;
  for (std::size_t i = 0; i < told.size(); ++i) {
    told_bytes += told[i].end - told[i].start;
    if (i > 0) {
      EXPECT_LE(told[i - 1].end, told[i].start) << i;
    }
  }
  EXPECT_EQ(told_bytes, memory.bytes_read);
  for (std::int64_t row = 0; row < 10; ++row) {
    for (const RowPart& part : parts) {
      const std::int64_t start = row * stride + part.start;
      const bool covered = std::any_of(told.begin(), told.end(), [&](const ByteSpan& span) {
        return span.start <= start && start + 10 <= span.end;
      });
      EXPECT_TRUE(covered) << "row " << row << ", part at " << part.start;
    }
  }
}
