// IP addresses, CIDR prefixes and host:port texts with canonical text forms.
//
// Parsing follows the common strict rules: dotted IPv4 with four decimal
// parts (no leading zeros), IPv6 with "::" and an optional dotted tail, no
// zones. IPv4 and IPv4-mapped IPv6 addresses print as dotted decimal; other
// IPv6 addresses print in the compressed lower-case form. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace meshkeep::base {

class IP {
 public:
  IP() = default;  // no address
  static IP V4(uint32_t v);
  // From the 16-byte form; len says how the address counts (4 or 16).
  static IP From16(const std::array<uint8_t, 16>& bytes, int len);
  static std::optional<IP> Parse(std::string_view text);

  bool valid() const { return len_ != 0; }
  // 4 for an address written in dotted form, 16 for one written as IPv6.
  int len() const { return len_; }
  // True for IPv4 and IPv4-mapped IPv6 addresses.
  bool Is4() const;
  // The IPv4 address as a big-endian number, when Is4().
  std::optional<uint32_t> To4() const;
  bool IsLoopback() const;
  const std::array<uint8_t, 16>& bytes16() const { return b_; }
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};  // always the 16-byte form
  int len_ = 0;
};

// A network prefix: the address with host bits cleared and the prefix length.
class IPNet {
 public:
  IPNet() = default;
  IPNet(IP network, int bits) : ip_(network), bits_(bits) {}

  const IP& ip() const { return ip_; }
  int bits() const { return bits_; }
  bool Is4() const { return ip_.Is4(); }
  // The prefix length counted in IPv4 bits for an IPv4 network (a mapped
  // network written as IPv6 loses its 96 leading bits), else as written.
  int Bits4() const;
  bool Contains(const IP& ip) const;
  // "network/bits", e.g. "10.1.0.0/16".
  std::string String() const;

 private:
  IP ip_;
  int bits_ = 0;
};

struct ParsedCIDR {
  IP address;   // the address as written
  IPNet network;  // the address masked with the prefix
};

// "invalid CIDR address: <text>" on failure.
Result<ParsedCIDR> ParseCIDR(std::string_view text);

// Splits "host:port", "[v6]:port" and ":port". Errors read
// "address <text>: missing port in address" (or "too many colons in
// address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address"); an empty text gives the reason alone.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace meshkeep::base
