// The body of POST /api/v1/join, from anyone who can reach the API, through
// the decoder and the checks that run before the token is looked up.

#include "base/netaddr.h"
#include "cluster/join_messages.h"
#include "cluster/validate.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meshkeep;
  cluster::JoinRequest jr;
  if (!cluster::DecodeJoinRequest(fuzz::Text(data, size), jr)) return 0;
  (void)cluster::ValidateWGPublicKey(jr.wg_public_key);
  (void)base::SplitHostPort(jr.public_endpoint);
  if (auto subnets = cluster::NormalizeAdvertisedSubnets(jr.advertised_subnets)) {
    // Normalised subnets are canonical: normalising again changes nothing.
    auto again = cluster::NormalizeAdvertisedSubnets(*subnets);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *subnets);
  }
  return 0;
}
