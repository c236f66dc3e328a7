// The records as callers compile them: packed tighter than the library's, or larger, from a
// later header; counts whose records cannot be addressed; and calls refused as a whole, told
// apart from a pass in which outputs failed.
#include "tolvane/tolvane.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crop/packed_caller.h"
#include "support/bmp.h"
#include "support/library.h"

namespace {

// Checks how the library treats callers whose record sizes differ from its own, and which calls it
// refuses outright. The Layout tests build a layout argument with layout_of and hand it to the
// functions that take one explicitly; a mismatch must leave records and sinks alone, while larger,
// properly aligned records must work. The Refusals tests separate counts that make the output
// array unreachable, where nothing is written, from bad inputs, where outputs are told and sinks
// closed. The crops that reach real pixels share one 16 x 40 image, built on first use and never
// changed.
const ByteVector& input() {
  static const ByteVector file = make_bmp({.width = 16, .height = 40, .bit_count = 24});
  return file;
}

// The layout argument for records of these sizes.
std::uint64_t layout_of(std::uint64_t output, std::uint64_t source, std::uint64_t options,
                        std::uint64_t image, std::uint64_t event) {
  // Each size has a 12-bit field, so it must stay below 4096 or it would run into the next one. A
  // source size of 32, for example, adds 32 * 4096 = 131072.
  return output | source << 12 | options << 24 | image << 36 | event << 48;
}

TEST(Layout, TheMacroStatesTheRecordsSizes) {
  // The other Layout tests rely on layout_of, so this ties its field order and shifts to the
  // macro's.
  EXPECT_EQ(TOLVANE_LAYOUT,
            layout_of(sizeof(tolvane_output), sizeof(tolvane_source), sizeof(tolvane_options),
                      sizeof(tolvane_image), sizeof(tolvane_event)));
}

TEST(Layout, ACallerCompiledWithPackedRecordsIsRefusedBeforeAnyRecordIsTouched) {
  // If packing did not shrink the record, the layouts could agree and the refusal below would
  // prove nothing.
  ASSERT_LT(packed_output_size(), sizeof(tolvane_output));
  int untouched = 0;
  EXPECT_EQ(crop_as_a_packed_caller(input().data(), input().size(), &untouched), TOLVANE_REFUSED);
  EXPECT_TRUE(untouched);
}

TEST(Layout, EveryRecordOfAnotherPackingIsRefused) {
  // Each record in turn a size that no layout of the library's has: smaller (packed), or larger
  // by less than its alignment.
  const std::uint64_t own[] = {sizeof(tolvane_output), sizeof(tolvane_source),
                               sizeof(tolvane_options), sizeof(tolvane_image),
                               sizeof(tolvane_event)};
  const std::uint64_t alignment[] = {alignof(tolvane_output), alignof(tolvane_source),
                                     alignof(tolvane_options), alignof(tolvane_image),
                                     alignof(tolvane_event)};
  for (int record = 0; record < 5; ++record) {
    for (const int change : {-4, -1, 1, 4}) {
      // Growth by a multiple of the alignment is what a later header may do, so it is not an
      // error. With an alignment of 4, +4 is skipped and +1 tested; with 8, +4 is tested too.
      // Shrinking is tested for each record.
      if (change > 0 && change % static_cast<int>(alignment[record]) == 0) continue;
      std::uint64_t sizes[5];
      // Starting again from the true sizes keeps the fault to one record at a time.
      std::memcpy(sizes, own, sizeof sizes);
      sizes[record] = static_cast<std::uint64_t>(static_cast<std::int64_t>(sizes[record]) + change);
      const std::uint64_t layout = layout_of(sizes[0], sizes[1], sizes[2], sizes[3], sizes[4]);
      MemorySink sink;
      tolvane_output output = output_to(sink, {0, 0, 4, 4});
      // A marker set after output_to has filled the record, so that any status written by the call
      // would show.
      output.status = -7;
      EXPECT_EQ(tolvane_crop_memory_(layout, input().data(), input().size(), &output, 1, nullptr),
                TOLVANE_REFUSED)
          << "record " << record << ", " << change;
      EXPECT_EQ(output.status, -7);
      // Unlike a refusal for a null input, this one does not even close the sink: with the sizes
      // in doubt, the record that names it cannot be read.
      EXPECT_EQ(sink.closes, 0);
      tolvane_image image{};
      image.width = -7;
      EXPECT_EQ(tolvane_read_header_memory_(layout, input().data(), input().size(), &image),
                TOLVANE_REFUSED);
      EXPECT_EQ(image.width, -7);
    }
  }
}

// The records of a later header, which grew at their ends.
struct LaterOutput {
  // The known record comes first, so its address is also that of the larger one and the added
  // member lies past its end.
  tolvane_output output;
  std::uint64_t more;
};
struct LaterEvent {
  tolvane_event event;
  std::uint64_t more;
};
struct LaterImage {
  tolvane_image image;
  std::uint32_t more[2];
};

int note_later_event(void* user, const tolvane_event* event) {
  auto& seen = *static_cast<std::vector<LaterEvent>*>(user);
  LaterEvent later;
  // Copies more bytes than the parameter's type has, which is valid only because the layout passed
  // with this callback states sizeof(LaterEvent).
  std::memcpy(&later, event, sizeof later);
  seen.push_back(later);
  return 0;
}

TEST(Layout, ALaterHeadersLargerRecordsAreAddressedByTheirSizes) {
  std::vector<MemorySink> sinks(3);
  std::vector<LaterOutput> outputs(3);
  // The third window passes all four edges of the 16 x 40 image.
  const tolvane_window windows[] = {{0, 0, 4, 4}, {2, 30, 9, 40}, {-3, -3, 20, 50}};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    outputs[i].output = output_to(sinks[i], windows[i]);
    outputs[i].more = 0x1234;
  }
  std::vector<LaterEvent> seen;
  const tolvane_options options{.on_event = note_later_event, .user = &seen, .open_files = 0};
  const std::uint64_t layout =
      layout_of(sizeof(LaterOutput), sizeof(tolvane_source), sizeof(tolvane_options),
                sizeof(LaterImage), sizeof(LaterEvent));
  // The pointer has the smaller record's type, so the library must step by the size in the layout.
  // Stepping by its own would land on the first record's extra member instead of the second
  // output.
  EXPECT_EQ(tolvane_crop_memory_(layout, input().data(), input().size(),
                                 &outputs[0].output, outputs.size(), &options),
            TOLVANE_OK);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].output.status, TOLVANE_OK);
    EXPECT_EQ(outputs[i].more, 0x1234u);  // the library leaves what it does not know alone
    EXPECT_EQ(sinks[i].bytes, crop_into_sinks(input(), {windows[i]})[0].bytes);
  }
  // With no events the loop below would pass without checking anything.
  ASSERT_FALSE(seen.empty());
  for (const LaterEvent& event : seen) EXPECT_EQ(event.more, 0u);  // and gives it as zero
  LaterImage image{};
  // Nonzero beforehand, so a zero afterwards must come from the call.
  image.more[0] = image.more[1] = 9;
  EXPECT_EQ(tolvane_read_header_memory_(layout, input().data(), input().size(), &image.image),
            TOLVANE_OK);
  EXPECT_EQ(image.image.width, 16);
  EXPECT_EQ(image.more[0], 0u);
}

TEST(Refusals, ACountWhoseRecordsCannotBeAddressedIsRefusedWithoutAWrite) {
  tolvane_output outputs[2] = {};
  outputs[0].status = outputs[1].status = -7;
  // These counts overflow or exceed the address space once multiplied by a record's size. With
  // 64-byte records and a 64-bit size_t, SIZE_MAX / 64 + 2 is 2^58 + 1, whose product wraps round
  // to just 64 bytes. Only two records exist, so walking the array by count would run off its end.
  for (const std::size_t count : {SIZE_MAX, SIZE_MAX / 64 + 2, SIZE_MAX / 2}) {
    EXPECT_EQ(tolvane_crop_memory(input().data(), input().size(), outputs, count, nullptr),
              TOLVANE_REFUSED);
    EXPECT_EQ(tolvane_crop_file("in.bmp", outputs, count, nullptr), TOLVANE_REFUSED);
  }
  EXPECT_EQ(outputs[0].status, -7);
  EXPECT_EQ(outputs[1].status, -7);
}

TEST(Refusals, ARefusedCallTellsEveryOutputAndClosesEverySinkOnce) {
  // A null input: the outputs can be addressed, so each is told, and its sink closed.
  std::vector<MemorySink> sinks(3);
  std::vector<tolvane_output> outputs;
  for (MemorySink& sink : sinks) outputs.push_back(output_to(sink, {0, 0, 4, 4}));
  // Judges one refused call, then resets the close count and status so that the next call is
  // judged alone; without that, the second call would find closes at 2.
  const auto check = [&](int result, const char* call) {
    EXPECT_EQ(result, TOLVANE_REFUSED) << call;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      EXPECT_EQ(outputs[i].status, TOLVANE_INVALID_ARGUMENT) << call;
      EXPECT_EQ(sinks[i].closes, 1) << call;
      EXPECT_EQ(sinks[i].closed_with, TOLVANE_INVALID_ARGUMENT) << call;
      EXPECT_TRUE(sinks[i].bytes.empty()) << call;
      sinks[i].closes = 0;
      outputs[i].status = TOLVANE_OK;
    }
  };
  check(tolvane_crop_file(nullptr, outputs.data(), outputs.size(), nullptr), "file");
  check(tolvane_crop_source(nullptr, outputs.data(), outputs.size(), nullptr), "source");
  // A source that is not null itself but whose members are all zero.
  const tolvane_source no_read{};
  check(tolvane_crop_source(&no_read, outputs.data(), outputs.size(), nullptr), "no read");
  check(tolvane_crop_memory(nullptr, 10, outputs.data(), outputs.size(), nullptr), "memory");
  // A pass in which an output fails returns that output's status, never the refusal's.
  tolvane_output nowhere{};
  // Only the window is set, so the output has nowhere to go while the input and the call itself
  // are sound.
  nowhere.window = {0, 0, 1, 1};
  EXPECT_EQ(tolvane_crop_memory(input().data(), input().size(), &nowhere, 1, nullptr),
            TOLVANE_INVALID_ARGUMENT);
}

TEST(Version, TheNumberComparesAtCompileTimeAndRunTime) {
  // Compiles only if the macro is a constant expression; the line after it checks that the library
  // linked in reports the header's number.
  static_assert(TOLVANE_VERSION_NUMBER >= 400, "0.4.0 or later");
  EXPECT_EQ(tolvane_version_number(), TOLVANE_VERSION_NUMBER);
}

}  // namespace
