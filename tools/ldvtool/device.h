// device.h - opening an interface by its device name the way every command
// does, with a message that says what went wrong and what to do, and the
// printing of what it delivers.
#pragma once

#include <velmor/ldv.hpp>

#include <string>
#include <system_error>

#include "ladder.h"

namespace ldvtool {

// The Neuron ID as "05 01 23 45 67 89".
std::string NeuronIdText(const velmor::neuron_id& id);
// The local time of day as "HH:MM:SS.mmm".
std::string Clock();

bool IsSerialKind(const std::string& kind);

// Opens a device by name and says, when it fails, what went wrong and what to
// do. Returns kOk or the exit code.
int OpenDevice(const std::string& name, velmor::interface& ni);

// Says why `name` (of this kind, and for a serial kind this port) did not
// open when the library refused it; returns kOpenFailed.
int ExplainOpenFailure(const std::string& name, const std::string& kind, unsigned long port);

// "Description: ..." and "Neuron ID:   ..." lines.
void PrintIdentity(const velmor::interface& ni);

// A message in hex with its command decoded.
std::string MessageLine(const Bytes& m);

// Reads everything waiting; prints each with a prefix. Returns the number
// read, or -1 on a device error.
int Drain(const velmor::interface& ni, const char* prefix, bool stamps);

// Says that a message was not written; returns the exit code for it.
int WriteExit(const std::error_code& ec, const Bytes& m);

}  // namespace ldvtool
