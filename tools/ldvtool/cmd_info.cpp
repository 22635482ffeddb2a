// cmd_info.cpp - ldvtool info: the description and the Neuron ID of an interface.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "device.h"
#include "options.h"

namespace ldvtool {
namespace {

// Opens the one device named, prints its name and identity and closes it again; when OpenDevice
// fails, its code becomes the exit code.
const char kHelp[] =
    "usage: ldvtool info DEVICE\n"
    "Opens DEVICE, prints the library's description of it and its Neuron ID, closes it.\n"
    "Exit 2 when it does not open, 3 when the interface does not answer.\n";

int Run(const Args& args) {
  if (args.size() != 1) return Usage("info takes one DEVICE", "info");
  velmor::interface ni;
  if (int rc = OpenDevice(args[0], ni)) return rc;
  std::printf("Device:      %s\n", args[0].c_str());
  PrintIdentity(ni);
  ni.close();
  return kOk;
}

Runner Define(toolcli::Options& options) {
  // The returned runner shares ownership of the words, because the parser fills them through a
  // bare pointer after Define has returned.
  auto args = std::make_shared<Args>();
  options.Arguments(args.get());
  return [args](StopSignals&) { return Run(*args); };
}

}  // namespace

const Command kInfoCommand = {"info", kHelp, Define};

}  // namespace ldvtool
