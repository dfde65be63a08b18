// Facts about the machine this process runs on.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace meshkeep::base {

// The operating system's host name; empty when it cannot be read.
std::string HostName();

// Raises this process's soft limit on open descriptors to its hard limit: a
// daemon holds one per connection and the soft default (often 1024) is far
// below what its listeners admit. Returns the soft limit now in force.
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace meshkeep::base
