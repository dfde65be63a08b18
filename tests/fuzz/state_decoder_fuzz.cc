// The cluster state as it arrives from a peer's /api/v1/state: any text
// either decodes or is refused, and what decodes encodes to a fixed point.

#include "cluster/state.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meshkeep;
  auto state = cluster::DecodeState(fuzz::Text(data, size));
  if (!state) return 0;
  const std::string once = cluster::EncodeState(*state, false);
  auto again = cluster::DecodeState(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(cluster::EncodeState(*again, false) == once);
  return 0;
}
