// Colours as a command line names them: #rrggbb, #rgb, or a CSS colour keyword.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The colour as 0xRRGGBB, or nothing for a text that names none.
std::optional<std::uint32_t> colour_of(const std::string& text);
