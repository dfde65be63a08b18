/*
 * Parses and prints IP addresses, CIDR prefixes and host:port texts. Every IP keeps the 16-byte
 * form, with IPv4 stored behind the mapped prefix kV4Prefix, and len_ records whether it was
 * written dotted (4) or as IPv6 (16). Is4, To4, Contains and String all read the same bytes and
 * differ only in how they treat len_ and that prefix. ParseCIDR masks the parsed address into an
 * IPNet, counting dotted prefixes after the 96 mapped bits, and IPNet::Contains compares in the
 * same way. SplitHostPort and JoinHostPort work on text only.
 */
#include "base/netaddr.h"

#include <cctype>
#include <cstdio>

#include "base/strings.h"

namespace meshkeep::base {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool ParseV4(std::string_view s, std::array<uint8_t, 4>& out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Tested before ++i, so a fourth digit fails on i - start == 3 even when the value stays
      // small, as in "0001".
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // no leading zeros
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Groups are written left to right as they come, and ellipsis remembers the byte offset where "::"
// stood. At the end the bytes after it move to the tail and the gap is zeroed. A zone such as
// "%eth0" fails on the separator check.
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  out = {};
  int ellipsis = -1;
  int n = 0;  // bytes written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    // A bare "::" is the all-zero address.
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    // A hex group, or a dotted IPv4 tail.
    size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
      const char c = s[i];
      v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      ++i;
      if (i - start > 4) return false;
    }
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      // The dotted tail takes four bytes, so at most 12 may come before it. ParseV4 rereads the
      // digits from start as decimal and must consume the rest of the text, which is why parsing
      // ends here.
      if (n > 12) return false;
      std::array<uint8_t, 4> v4{};
      if (!ParseV4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) out[n++] = v4[k];
      i = s.size();
      break;
    }
    // Each group adds two bytes, so a ninth group is refused here.
    if (n >= 16) return false;
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // A second colon marks "::", and only one is allowed; "1::" ends here with ellipsis at the
    // end.
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  // Example "1::2": bytes 0,1, then ellipsis=2, then bytes 0,2, so n=4 and shift=12. out[3] and
  // out[2] move to 15 and 14, and bytes 2 to 13 are zeroed.
  if (n < 16) {
    if (ellipsis < 0) return false;
    const int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    // "::" must stand for at least one group, also at the end.
    return false;
  }
  return true;
}

}  // namespace

// Writes the mapped prefix, then v in big-endian order, with len_ 4 so the address prints and
// counts as dotted.
IP IP::V4(uint32_t v) {
  IP ip;
  for (size_t k = 0; k < 12; ++k) ip.b_[k] = kV4Prefix[k];
  ip.b_[12] = static_cast<uint8_t>(v >> 24);
  ip.b_[13] = static_cast<uint8_t>(v >> 16);
  ip.b_[14] = static_cast<uint8_t>(v >> 8);
  ip.b_[15] = static_cast<uint8_t>(v);
  ip.len_ = 4;
  return ip;
}

IP IP::From16(const std::array<uint8_t, 16>& bytes, int len) {
  IP ip;
  ip.b_ = bytes;
  ip.len_ = len;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view s) {
  if (s.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> v4{};
    if (!ParseV4(s, v4)) return std::nullopt;
    return V4(static_cast<uint32_t>(v4[0]) << 24 | v4[1] << 16 | v4[2] << 8 | v4[3]);
  }
  IP ip;
  if (!ParseV6(s, ip.b_)) return std::nullopt;
  ip.len_ = 16;
  return ip;
}

// Either length counts as IPv4 when the first 12 bytes are the mapped prefix; an empty IP (len_ 0)
// never does.
bool IP::Is4() const {
  if (len_ == 4) return true;
  if (len_ != 16) return false;
  for (size_t k = 0; k < 12; ++k) {
    if (b_[k] != kV4Prefix[k]) return false;
  }
  return true;
}

std::optional<uint32_t> IP::To4() const {
  if (!Is4()) return std::nullopt;
  return static_cast<uint32_t>(b_[12]) << 24 | b_[13] << 16 | b_[14] << 8 | b_[15];
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return (*v4 >> 24) == 127;
  if (len_ != 16) return false;
  for (size_t k = 0; k < 15; ++k) {
    if (b_[k] != 0) return false;
  }
  return b_[15] == 1;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  if (Is4()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    return buf;
  }
  // Longest run of two or more zero groups becomes "::" (first one on a tie).
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (b_[2 * g] == 0 && b_[2 * g + 1] == 0) {
      int e = g;
      while (e < 8 && b_[2 * e] == 0 && b_[2 * e + 1] == 0) ++e;
      if (e - g > best_len && e - g >= 2) {
        best = g;
        best_len = e - g;
      }
      g = e;
    } else {
      ++g;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    // Jumping past the run, together with the out.back() test below, keeps "::1", "1::" and "1::2"
    // from gaining an extra colon.
    if (g == best) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    char buf[8];
    // %x prints each group in lower case without leading zeros.
    std::snprintf(buf, sizeof buf, "%x", b_[2 * g] << 8 | b_[2 * g + 1]);
    out += buf;
  }
  return out;
}

int IPNet::Bits4() const {
  if (ip_.len() == 16 && ip_.Is4()) return bits_ >= 96 ? bits_ - 96 : 0;
  return bits_;
}

bool IPNet::Contains(const IP& ip) const {
  if (!ip.valid() || !ip_.valid()) return false;
  const bool net4 = ip_.Is4();
  if (net4 != ip.Is4()) return false;
  const auto& a = ip.bytes16();
  const auto& n = ip_.bytes16();
  const int bits = net4 ? Bits4() + 96 : bits_;
  for (int k = 0; k < 16; ++k) {
    const int have = bits - 8 * k;
    if (have <= 0) break;
    const uint8_t mask = have >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - have));
    if ((a[k] & mask) != (n[k] & mask)) return false;
  }
  return true;
}

std::string IPNet::String() const {
  // A mapped network prints in dotted form, so its prefix length must count IPv4 bits too.
  return ip_.String() + "/" + std::to_string(ip_.Is4() ? Bits4() : bits_);
}

// The text is split at the first '/', so a second slash lands among the length digits and fails
// there.
Result<ParsedCIDR> ParseCIDR(std::string_view text) {
  auto fail = [&] {
    return Fail("invalid CIDR address: " + std::string(TruncateUTF8(text, kMaxQuotedInputBytes)));
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return fail();
  std::string_view len = text.substr(slash + 1);
  if (len.empty()) return fail();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
    if (bits > 128) return fail();  // leading zeros are fine ("/024"), overflow is not
  }
  // A dotted address allows at most 32 bits; anything written as IPv6, mapped included, allows
  // 128.
  const int max = ip->len() == 4 ? 32 : 128;
  if (bits > max) return fail();
  // Mask in the 16-byte form; a dotted address counts its bits after the
  // 96-bit mapped prefix.
  std::array<uint8_t, 16> b = ip->bytes16();
  const int total = ip->len() == 4 ? bits + 96 : bits;
  for (int k = 0; k < 16; ++k) {
    const int have = total - 8 * k;
    if (have >= 8) continue;
    b[k] &= have <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - have));
  }
  const IP net = IP::From16(b, ip->len());
  // The IPNet keeps bits as written, not the 16-byte total, and the network keeps the address's
  // len.
  return ParsedCIDR{*ip, IPNet(net, bits)};
}

// Splits at the last colon. In the bracketed form the ']' must come right before that colon;
// otherwise the host may hold no colon. "[::1]:80" gives "::1" and "80", ":80" gives an empty
// host, and "::1:80" fails with too many colons.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    // An empty address is not repeated: there is nothing to show.
    return Fail(hp.empty() ? std::string(why)
                           : "address " + std::string(TruncateUTF8(hp, kMaxQuotedInputBytes)) + ": " +
                                 std::string(why));
  };
  const size_t last = hp.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // Something between ']' and the port colon: another colon, as in "[::1]:80:90", means too many
    // colons; anything else means a missing port.
    if (end + 1 != last) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, last);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k skip past the accepted brackets, so any other '[' or ']' fails; in the unbracketed
  // form both are 0, so every bracket fails.
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(last + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Built by appending into one reserved string: cheaper than a chain of
  // operator+ temporaries, which g++ 12 at -O3 also misreads as overlapping
  // copies (-Wrestrict).
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // Example: "::1" and "80" give "[::1]:80"; the reserve covers both brackets and the colon.
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace meshkeep::base
