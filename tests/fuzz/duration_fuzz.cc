// Durations as operators and config files write them ("1h30m", "1.5s").

#include "base/duration.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meshkeep;
  auto d = base::ParseDuration(fuzz::Text(data, size));
  if (!d) return 0;
  // The shortest form parses back to the same value.
  auto again = base::ParseDuration(base::FormatDuration(*d));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *d);
  (void)base::RoundToSeconds(*d);
  (void)base::FormatDurationText(*d);
  return 0;
}
