// config.h - what ldvd serves and how: the interfaces from the configuration
// file and the command line, and the daemon's settings, checked before
// anything is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ldvd {

constexpr std::size_t kMaxInterfaces = 31;
constexpr unsigned kDefaultReopenMs = 5000;
constexpr std::size_t kDefaultClientQueue = 64 * 1024;
constexpr char kDefaultConfig[] = "/etc/velmor/ldvd.conf";
constexpr char kDefaultSocketDir[] = "/run/velmor";
constexpr char kDefaultGroup[] = "velmor";
constexpr unsigned kDefaultAuthDelayMs = 1000;
constexpr unsigned kMaxAuthDelayMs = 30000;

// One shared interface.
struct InterfaceConfig {
  std::string name;    // the socket's name and the clients' hello name
  std::string device;  // the library's device name, e.g. "SLTA/5:38400"
  std::string path;    // a serial device path mapped to the port (from `path`), or ""
  unsigned port = 0;   // the serial port number of SLTA/ and LPS/ names, else 0
  std::string from;    // where it was given: "FILE:LINE" or "the command line"
};

struct Settings {
  std::string socketDir;
  std::string group;  // "-": the sockets keep the daemon's own group
  unsigned reopenMs = kDefaultReopenMs;
  std::size_t clientQueue = kDefaultClientQueue;
  std::vector<InterfaceConfig> interfaces;
  // Remote clients (--listen): "" when none. cert, key and tokens are then
  // all given.
  std::string listen, cert, key, tokens;
  unsigned authDelayMs = kDefaultAuthDelayMs;  // the first failure's delay
};

// The options as given on the command line (text as typed).
struct CommandLine {
  std::optional<std::string> config, socketDir, socketGroup, reopenInterval, clientQueue;
  std::optional<std::string> listen, cert, key, tokens, authDelay;
  std::vector<std::string> interfaces;  // NAME=DEVICE
};

// The settings from the configuration file (the one named, else the
// default one when it exists) and the command line, which overrides the
// file per interface name. Ports of `path` entries are not yet mapped (see
// MapPaths). False with a message for the user in *error.
bool BuildSettings(const CommandLine& line, Settings* settings, std::string* error);

// Maps each `path` interface to a COM number that nothing else uses
// (PlatSetComPort) and completes its device name.
bool MapPaths(Settings* settings, std::string* error);

// The port number of a serial device name ("SLTA/5:38400" -> 5), 0 when the
// name is not of a serial kind or not well formed.
unsigned SerialPort(const std::string& device);

// The longest message that a client may write to such an interface and
// that it hands over: the kind's limit, or for the native kinds 273.
unsigned MaxMessage(const std::string& device);

// Why a device name cannot be served, or "" when it can.
std::string DeviceProblem(const std::string& device);

}  // namespace ldvd
