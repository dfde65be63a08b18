// Small text helpers with the white-space rules our inputs follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace meshkeep::base {

// Removes leading and trailing white space (ASCII blanks, tabs, line breaks,
// vertical tab, form feed, and the Unicode spaces U+0085, U+00A0).
std::string_view TrimSpace(std::string_view s);

std::vector<std::string_view> Split(std::string_view s, char sep);

// Parses a whole decimal integer with an optional sign; nothing else allowed.
bool ParseDecimal(std::string_view s, int64_t& out);

std::string ToLower(std::string_view s);

}  // namespace meshkeep::base
