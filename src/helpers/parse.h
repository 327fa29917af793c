// Parsers for the integer and boolean texts of settings and documents.
#pragma once

#include <cstdint>
#include <string_view>

#include "helpers/error.h"

namespace helpers {

// A signed 64-bit integer whose base follows its prefix: 0x hexadecimal, 0o
// or a leading 0 octal, 0b binary, otherwise decimal; an optional sign;
// underscores only between digits or right after a 0x/0o/0b prefix. Errors:
// `parsing "<s>": invalid syntax`, `parsing "<s>": value out of range`.
tu::Result<int64_t> ParseInt(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False". Error: `parsing "<s>": invalid syntax`.
tu::Result<bool> ParseBool(std::string_view s);

}  // namespace helpers
