// daemon.h - ldvd's event loop: the interfaces it shares, their clients on
// Unix sockets and the control socket. Linux only.
#pragma once

#include "config.h"

namespace ldvd {

// Serves until SIGTERM or SIGINT (or a fatal start-up failure); returns the
// exit code: 0 after a clean stop, 1 when it could not start.
int RunDaemon(const Settings& settings);

// `ldvd status`: asks the daemon behind socketDir/.ldvd. Returns the exit code.
int RunStatus(const std::string& socketDir, bool json);

}  // namespace ldvd
