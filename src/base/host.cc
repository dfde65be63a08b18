#include "base/host.h"

#include <unistd.h>

#include <climits>

namespace meshkeep::base {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace meshkeep::base
