// shared.h - the interfaces that the local daemon ldvd shares, as `ldvtool
// list` shows them: read from its control socket DIR/.ldvd (DIR from
// VELMOR_LDVD_DIR, else /run/velmor). Linux only.
#pragma once

#include <string>
#include <vector>

#include "json_out.h"

namespace ldvtool {

struct SharedInterface {
  std::string name;    // NET/NAME, as a program opens it
  std::string device;  // what the daemon opened: SLTA/5:38400, MIP/LON1, ...
  std::string state;   // open, opening, waiting to reopen, ...
  std::string reason;  // why it is not open; empty when it is
  std::size_t clients = 0;
};

struct SharedInterfaces {
  std::string socket;  // the control socket asked
  bool daemon = false;  // a daemon answered there
  // A daemon is there but did not answer as it should (no permission on its
  // socket, a reply that is no status); empty when it answered or when none
  // runs.
  std::string error;
  std::vector<SharedInterface> interfaces;
};

// Asks the daemon; no daemon is no error: an empty list.
SharedInterfaces QuerySharedInterfaces();

toolcli::Json SharedInterfacesJson(const SharedInterfaces& s);
// The text section, with its heading; nothing when no daemon runs.
void PrintSharedInterfaces(const SharedInterfaces& s);

}  // namespace ldvtool
