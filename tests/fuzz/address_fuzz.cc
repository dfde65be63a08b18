// Addresses, prefixes and host:port texts from requests, states and flags.

#include "base/netaddr.h"
#include "cluster/validate.h"
#include "daemon/plan.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meshkeep;
  const std::string_view text = fuzz::Text(data, size);
  if (auto ip = base::IP::Parse(text)) {
    auto again = base::IP::Parse(ip->String());
    FUZZ_CHECK(again.has_value());
    // The same address; an IPv4-mapped one is written back in dotted form.
    FUZZ_CHECK(again->bytes16() == ip->bytes16());
    (void)ip->IsLoopback();
    (void)ip->To4();
  }
  if (auto cidr = base::ParseCIDR(text)) {
    FUZZ_CHECK(cidr->network.Contains(cidr->address));
    auto again = base::ParseCIDR(cidr->network.String());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->network.String() == cidr->network.String());
  }
  if (auto hp = base::SplitHostPort(text)) {
    auto again = base::SplitHostPort(base::JoinHostPort(hp->first, hp->second));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *hp);
  }
  (void)daemon::IsValidHostPort(text);
  (void)cluster::ParseListenPort(text);
  return 0;
}
