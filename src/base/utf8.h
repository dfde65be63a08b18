// UTF-8 decoding of one code point, shared by the JSON writer and quoting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace meshkeep::base {

struct DecodedRune {
  uint32_t rune = 0;
  size_t size = 1;  // bytes consumed; 1 for an invalid byte
  bool valid = false;
};

// Decodes the code point at the start of s (s must not be empty). Overlong
// forms, surrogates and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, uint32_t r);

}  // namespace meshkeep::base
