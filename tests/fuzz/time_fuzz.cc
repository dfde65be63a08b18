// RFC 3339 times, as they come in states, tokens and reports from peers.

#include <cstdint>
#include <limits>

#include "base/time.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meshkeep;
  auto t = base::Time::ParseRFC3339(fuzz::Text(data, size));
  if (!t) return 0;
  // What parses formats back to the same instant and offset.
  auto again = base::Time::ParseRFC3339(t->FormatRFC3339Nano());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Identical(*t));
  (void)t->FormatRFC3339();
  (void)t->UnixNano();
  (void)t->UnixMilli();
  // Arithmetic saturates at the ends instead of overflowing.
  for (int64_t ns :
       {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{1}, std::numeric_limits<int64_t>::max()}) {
    const base::Time moved = t->AddNanos(ns);
    (void)moved.Sub(*t);
    (void)t->Sub(moved);
  }
  (void)t->Sub(base::Time());
  (void)base::Time().Sub(*t);
  return 0;
}
