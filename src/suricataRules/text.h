// Small text helpers shared by the rule reader, the filter and the modifier
// parsers. All of them work on views and allocate nothing unless they return
// a std::string.
//
// "White space" here is the ASCII set: blank, tab, line feed, vertical tab,
// form feed and carriage return. "Blanks" are the space character only.
//
// Thread use: every function is pure and reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/error.h"

namespace suricataRules {

// Cuts `text` at the first occurrence of `separator` and trims white space
// from both halves. Without the separator: the whole trimmed text and "".
std::pair<std::string_view, std::string_view> splitAt(std::string_view text,
                                                      std::string_view separator);

// Cuts the text at its first "#" and trims white space.
std::string_view trimComments(std::string_view text);

// White space removed from both ends / from the front only.
std::string_view TrimSpace(std::string_view text);
std::string_view TrimLeftSpace(std::string_view text);
// Blanks (the space character only) removed from the front.
std::string_view TrimLeftBlanks(std::string_view text);

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes one pair of surrounding quotes: when the text is at least two
// characters long and both ends are double quotes, or both single quotes.
std::string_view Unquote(std::string_view text);

// ASCII lower-case copy, and whether the text is lower case already.
std::string ToLower(std::string_view text);
bool IsLower(std::string_view text);

// An unsigned decimal number of digits only (no sign, no blank) that fits 64
// bits. Errors: `parsing "<text>": invalid syntax` and
// `parsing "<text>": value out of range`.
tu::Result<uint64_t> ParseUint(std::string_view text);

// A decimal number with an optional "+" or "-" sign that fits a signed 64-bit
// integer, same error texts. Used where a rule key is written by an operator;
// a negative value is refused as out of range because no rule carries one.
tu::Result<uint64_t> ParseKeyNumber(std::string_view text);

// The last element of a slash-separated path, with trailing slashes ignored:
// "a/b.rules" -> "b.rules", "dir/" -> "dir", "" -> ".", "///" -> "/".
std::string_view BaseName(std::string_view path);

}  // namespace suricataRules
