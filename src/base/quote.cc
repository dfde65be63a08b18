#include "base/quote.h"

#include "base/utf8.h"

namespace meshkeep::base {
namespace {

// Indexed by a nibble (0 to 15) to give a lower-case hex digit.
constexpr char kHex[] = "0123456789abcdef";

// Decides which decoded code points may appear raw; Quote escapes every one rejected here, so a
// quoted value cannot look blank, shorter or reordered.
bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;  // C1 controls
  // Spaces other than the ASCII blank would hide where a value ends.
  if (r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x202f || r == 0x205f || r == 0x3000) {
    return false;
  }
  if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  if (r >= 0x200b && r <= 0x200f) return false;  // zero-width and direction marks
  // Bidirectional embeddings, overrides and isolates could reorder the message around the value.
  if (r == 0x61c || (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x206f)) return false;
  // Covers the private use area of the first plane and, through r >= 0xf0000, everything from
  // plane 15 up.
  if ((r >= 0xe000 && r <= 0xf8ff) || r >= 0xf0000) return false;  // private use
  if (r == 0xfffe || r == 0xffff || (r >= 0xfff9 && r <= 0xfffb)) return false;
  if (r >= 0xe0000 && r <= 0xe007f) return false;  // tags
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Only bytes of 0x80 and above reach here; DecodeRune gets the rest of the string so a
    // multi-byte sequence is checked whole.
    const DecodedRune d = DecodeRune(s.substr(i));
    // An invalid lead byte is escaped alone and the scan moves on by one byte, so decoding
    // restarts at the very next byte.
    if (!d.valid) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (IsPrintableRune(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(d.rune >> shift) & 15]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(d.rune >> shift) & 15]);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace meshkeep::base
