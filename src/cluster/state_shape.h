// The shape of a State document: what ReadJson of a State reads, for
// base::ParseJson(text, shape), so that members no record has are skipped
// unbuilt (a peer's answer may carry anything).
#pragma once

#include "base/json_bounds.h"

namespace meshkeep::cluster {

const base::JsonShape& StateShape();

}  // namespace meshkeep::cluster
