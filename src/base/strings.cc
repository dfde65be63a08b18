/*
 * Text helpers in which a decoded UTF-8 white-space character, not only an ASCII one, separates
 * words when trimming or splitting into fields. Alongside them sit byte-level splitting, strict
 * integer parsing, ASCII case folding and cutting at a character boundary. Bytes that do not
 * decode as valid UTF-8 never count as space.
 */
#include "base/strings.h"

#include <charconv>

#include "base/utf8.h"

namespace meshkeep::base {
namespace {

// The Unicode White_Space property: what operators may paste around a value.
bool IsSpaceRune(uint32_t r) {
  // The range '\t' to '\r' spans tab, line feed, vertical tab, form feed and carriage return.
  if (r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xa0 || r == 0x1680) return true;
  if (r >= 0x2000 && r <= 0x200a) return true;
  return r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

// Length of a white-space character at the start (or end) of s, or 0.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const DecodedRune d = DecodeRune(s);
  return d.valid && IsSpaceRune(d.rune) ? d.size : 0;
}

size_t SpaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  // Step back over continuation bytes to where the last character starts.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  // At most three bytes are stepped back, the tail of a four-byte sequence; the decoded character
  // must then end exactly at the end of s, so a stray continuation byte is not taken for part of
  // it.
  const DecodedRune d = DecodeRune(s.substr(start));
  return d.valid && d.size == s.size() - start && IsSpaceRune(d.rune) ? d.size : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

// Splits on every separator byte without merging: an empty s gives one empty piece, and "a,,b,"
// gives "a", "", "b", "".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    // A byte that is not white space advances by one, so invalid UTF-8 stays inside a word.
    const size_t n = SpaceAtFront(s.substr(i));
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

bool ParseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  uint64_t v = 0;
  // from_chars for an unsigned type accepts no sign, so "+-5" fails, and a partial match such as
  // "12x" fails the end check.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // Negating in uint64_t lets "-9223372036854775808", whose magnitude exceeds INT64_MAX, come
    // out as INT64_MIN.
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TruncateUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Example: "aé" (a, 0xc3, 0xa9) with max 2 has s[2] as a continuation byte, so n moves back to 1
  // and the result is "a".
  size_t n = max;
  // Back up over continuation bytes to the start of the cut sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace meshkeep::base
