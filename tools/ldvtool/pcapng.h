// pcapng.h - captures that Wireshark reads: pcapng, one interface of link
// type LINKTYPE_USER0 (147), time stamps in microseconds. Each packet starts
// with a header of four bytes:
//   0  version, 1
//   1  record kind (PcapRecord): a message, or one unit of a serial link
//      protocol (a frame, request, go-ahead, ACK, NAK, or stray bytes)
//   2  direction: 0 host to interface, 1 interface to host
//   3  reserved, 0
// and then the bytes. tools/wireshark/velmor.lua dissects them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ladder.h"

namespace ldvtool {

constexpr std::uint8_t kPcapVersion = 1;
constexpr std::uint16_t kLinkTypeUser0 = 147;

enum class PcapRecord : std::uint8_t {
  kMessage = 1,     // a message written or read through the interface
  kSltaSerial = 2,  // serial bytes of the SLTA/2 protocol
  kLpsSerial = 3,   // serial bytes of the LPS protocol
};

class PcapngWriter {
 public:
  PcapngWriter() = default;
  ~PcapngWriter();
  PcapngWriter(const PcapngWriter&) = delete;
  PcapngWriter& operator=(const PcapngWriter&) = delete;

  // Creates (or empties) the file and writes its section and interface
  // blocks; false with errno set when it cannot.
  bool Open(const std::string& path);
  // One packet, flushed at once (a capture watched while it grows).
  void Write(PcapRecord kind, Side from, std::int64_t microseconds, const Bytes& bytes);
  // Closes the file; false when a write failed (errno set).
  bool Close();

 private:
  void Put(const Bytes& block);
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace ldvtool
