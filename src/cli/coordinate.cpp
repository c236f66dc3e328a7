/*
 * Scans the argument once, left to right, and applies the sign only after the digits are
 * accumulated.
 */
#include "cli/coordinate.h"

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::int32_t> read_coordinate(const char* text) {
  while (is_space(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (!is_digit(*text)) return std::nullopt;

  // Unsigned, so that wrapping is defined and deliberate.
  std::uint32_t value = 0;
  for (; is_digit(*text); ++text) value = value * 10 + static_cast<std::uint32_t>(*text - '0');
  // Negation modulo 2^32 also reaches the lowest value: "-2147483648" accumulates 2147483648,
  // which is its own negation.
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}
