/*
 * Encodes and decodes standard padded base64 and hexadecimal. The base64 decoder gathers four
 * alphabet values at a time into three bytes and skips CR and LF anywhere. It treats the first '='
 * as the end, requiring correct padding with only line breaks after it, and its errors name the
 * input byte offset.
 */
#include "base/encoding.h"

#include <array>

namespace meshkeep::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time: every byte outside the alphabet maps to -1 and each alphabet character to
// its index.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error IllegalAt(size_t pos) { return Error("illegal base64 data at input byte " + std::to_string(pos)); }

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A 1-byte tail yields two characters and "==", and a 2-byte tail three characters and "="; "M"
  // encodes as "TQ==".
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Positions in errors refer to the input as given, line breaks included.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  size_t qpos[4];
  int n = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '=') {
      // Padding may only complete a group of 2 or 3 characters, and nothing
      // but line breaks may follow it.
      if (n < 2) return Fail(IllegalAt(i));
      size_t j = i + 1;
      // After two characters a second '=' must follow, possibly across line breaks; if it is
      // missing, the error names the byte found there or the end of input.
      if (n == 2) {
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j >= text.size() || text[j] != '=') return Fail(IllegalAt(j < text.size() ? j : text.size()));
        ++j;
      }
      while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
      if (j != text.size()) return Fail(IllegalAt(j));
      // A padded group yields one byte from two characters, or two bytes from three.
      out.push_back(static_cast<char>(quad[0] << 2 | quad[1] >> 4));
      if (n == 3) out.push_back(static_cast<char>((quad[1] & 15) << 4 | quad[2] >> 2));
      return out;
    }
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(IllegalAt(i));
    quad[n] = v;
    qpos[n] = i;
    if (++n == 4) {
      out.push_back(static_cast<char>(quad[0] << 2 | quad[1] >> 4));
      out.push_back(static_cast<char>((quad[1] & 15) << 4 | quad[2] >> 2));
      out.push_back(static_cast<char>((quad[2] & 3) << 6 | quad[3]));
      n = 0;
    }
    ++i;
  }
  // Input that ends mid-group without padding fails: a single stray character is reported where it
  // stood, and two or three at the end of input, so "TQ" fails at byte 2.
  if (n != 0) return Fail(IllegalAt(n == 1 ? qpos[0] : text.size()));
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The high nibble comes first, so byte 0x0f becomes "0f".
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Pairs are checked before the length, so "zz1" reports the invalid byte rather than the odd
  // length.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0) return Fail("encoding/hex: invalid byte: " + std::string(1, text[i]));
    if (lo < 0) return Fail("encoding/hex: invalid byte: " + std::string(1, text[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  return out;
}

}  // namespace meshkeep::base
