// Readiness and stopping notices to the service manager.
//
// Under a unit of Type=notify, systemd passes a datagram socket in
// NOTIFY_SOCKET and waits for "READY=1" before it counts the service as
// started. Outside systemd the variable is unset and this does nothing.
#pragma once

#include <string_view>

#include "base/error.h"

namespace meshkeep::base {

// Sends one notice ("READY=1", "STOPPING=1", ...) to $NOTIFY_SOCKET: a path,
// or an abstract socket when it starts with "@". No variable, no error.
Status NotifyServiceManager(std::string_view message);

// The same to an explicit socket address (tests).
Status NotifyServiceManagerAt(std::string_view socket_address, std::string_view message);

}  // namespace meshkeep::base
