// Bounds on what decoding a JSON document may build, beyond the nesting
// limit of base/json.h: a value budget proportional to the size of the text
// (applied by every ParseJson), and shapes that name the members a decoder
// reads, so that everything else is read past without being built.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace meshkeep::base {

// A document may hold at most kJsonMinValues plus one value for every
// kJsonBytesPerValue bytes of its text, so what a decoded document costs
// grows with its size, not with how densely its text packs values: a
// 1 MiB "[0,0,0,...]" would otherwise become half a million values (about
// 20 times its size in memory). The densest legitimate documents, lists of
// subnets, need about 14 bytes per value; records, 30 and more. Strings
// need no limit of their own: their bytes come from the text, so they never
// take more than it.
inline constexpr size_t kJsonBytesPerValue = 8;
inline constexpr size_t kJsonMinValues = 1024;

// What of a document a decoder reads: the members of the objects it knows,
// the values of maps and the elements of lists. Members outside the shape
// are skipped without being built, whatever they hold. A container where the
// shape expects something else is kept empty (its contents skipped), so the
// decoder still reports the type it found.
struct JsonShape {
  enum class Kind {
    kAny,     // everything below is built
    kScalar,  // a text, number, bool or null
    kObject,  // the listed members
    kMap,     // any keys, each value of `element`'s shape
    kList,    // elements of `element`'s shape
  };
  Kind kind = Kind::kAny;
  std::vector<std::pair<std::string_view, const JsonShape*>> members;
  const JsonShape* element = nullptr;

  // The shape of an object member; null when the object does not know it.
  const JsonShape* Member(std::string_view key) const;
};

// ParseJson (base/json.h) building only what shape names. Too many values
// give "document holds more values than its size allows".
Result<Json> ParseJson(std::string_view text, const JsonShape& shape);

}  // namespace meshkeep::base
