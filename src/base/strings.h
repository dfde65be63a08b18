// Small text helpers with the white-space rules our inputs follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace meshkeep::base {

// Removes leading and trailing white space: ASCII blanks, tabs, line breaks,
// vertical tab, form feed, and the other Unicode white space (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

std::vector<std::string_view> Split(std::string_view s, char sep);

// The words of s: the pieces between runs of the white space TrimSpace
// removes. No empty words; an all-blank text has none.
std::vector<std::string_view> Fields(std::string_view s);

// Parses a whole decimal integer with an optional sign; nothing else allowed.
bool ParseDecimal(std::string_view s, int64_t& out);

std::string ToLower(std::string_view s);

// An error text quotes at most this much of one outside input, so an error
// answer does not hand a huge bad text back to its sender (nor into a log).
inline constexpr size_t kMaxQuotedInputBytes = 128;

// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 sequence (for quoting outside input in messages).
std::string_view TruncateUTF8(std::string_view s, size_t max);

// ASCII case-insensitive equality (header names).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace meshkeep::base
