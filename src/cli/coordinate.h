// The coordinate rule: how one command-line argument becomes a window corner coordinate.
#pragma once

#include <cstdint>
#include <optional>

// Reads optional leading white space (space, tab, line feed, vertical tab, form feed, carriage
// return), at most one sign directly before the digits, and then every decimal digit that
// follows; whatever comes after the digits is ignored. The value wraps modulo 2^32 and is read
// as two's complement, so "4294967306" gives 10 and "2147483648" gives -2147483648.
// Gives nothing when no digit stands where the digits begin.
std::optional<std::int32_t> read_coordinate(const char* text);
