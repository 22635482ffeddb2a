// device.h - opening an interface by its device name the way every command
// does, with a message that says what went wrong and what to do, and the
// printing of what it delivers.
#pragma once

#include <velmor/ldv.hpp>

#include <functional>
#include <string>
#include <system_error>

#include "explain.h"
#include "ladder.h"

namespace ldvtool {

// The Neuron ID as "05 01 23 45 67 89".
std::string NeuronIdText(const velmor::neuron_id& id);
// The local time of day as "HH:MM:SS.mmm".
std::string Clock();

using diagnose::IsSerialKind;

// Opens a device by name and says, when it fails, what went wrong and what to
// do (libvelmor_diagnose). Returns kOk or the exit code.
int OpenDevice(const std::string& name, velmor::interface& ni);

// Says why `name` did not open with this result code of the library;
// returns the exit code (kNoAnswer for an interface that did not answer).
int ExplainOpenFailure(const std::string& name, std::int32_t result);

// "Description: ..." and "Neuron ID:   ..." lines.
void PrintIdentity(const velmor::interface& ni);

// A message in hex with its command decoded.
std::string MessageLine(const Bytes& m);

// Reads everything waiting; prints each with a prefix (unless `print` is
// false) and hands it to `seen` when given, which stops the reading by
// returning false. Returns the number read, or -1 on a device error (said on
// stderr, naming the device).
int Drain(const velmor::interface& ni, const std::string& device, const char* prefix, bool stamps,
          const std::function<bool(const Bytes&)>& seen = {}, bool print = true);

// Says why a message was not written to device; returns the exit code for it.
int WriteExit(const std::string& device, const std::error_code& ec, const Bytes& m);

}  // namespace ldvtool
