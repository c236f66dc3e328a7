// The coordinate rule, one row per way an argument can read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/coordinate.h"

namespace {

// An empty value means that the text has no number to read, which differs from reading 0.
struct Case {
  std::string text;
  std::optional<std::int32_t> value;
};

TEST(ReadCoordinate, ReadsEachArgumentAsTheRuleSays) {
  const std::optional<std::int32_t> none;
  // The wrapping rows keep the low 32 bits: 2147483648 is 2^31 and reads as INT32_MIN, while 10^29
  // - 1 leaves 2684354559, which is -1610612737 as a signed value.
  const Case cases[] = {
      {"12", 12},
      {" 12", 12},
      {"\t12", 12},
      {"\n\v\f\r 12", 12},
      {"+12", 12},
      {"0012", 12},
      {"-4", -4},
      {"-0", 0},
      {"7px", 7},
      {"0x10", 0},
      {"12.9", 12},
      {"1e3", 1},
      {"5 6", 5},
      {"4294967306", 10},  // 2^32 + 10 wraps
      {"2147483648", INT32_MIN},
      {"-2147483649", INT32_MAX},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"99999999999999999999999999999", static_cast<std::int32_t>(2684354559u)},  // wraps
      {"", none},
      {"   ", none},
      {"-", none},
      {"+", none},
      {"- 4", none},
      {"--4", none},
      {"+-4", none},
      {"abc", none},
      {"x7", none},
      {"\xA0"
       "12",
       none},  // no-break space is not white space
  };
  // The text is printed in quotes, so that a failing row of blanks can still be told apart.
  for (const Case& c : cases)
    EXPECT_EQ(read_coordinate(c.text.c_str()), c.value) << '"' << c.text << '"';
}

}  // namespace
