// Facts about the machine this process runs on.
#pragma once

#include <string>

namespace meshkeep::base {

// The operating system's host name; empty when it cannot be read.
std::string HostName();

}  // namespace meshkeep::base
