// frames.h - the frames of both serial link protocols as a test expects them
// on the line, built here from the line format and from nothing of the
// library's or the simulated adapters' framing, so that a fault shared by
// those cannot hide behind a builder that shares it too.
//
// A message is command, length byte L, then its payload; the builders frame
// every byte behind the length byte, so a test can also build a frame whose
// length byte does not match its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testframes {

using Bytes = std::vector<std::uint8_t>;

// SLTA/2: N, ~N, command, payload, checksum, with N = L + 1 and the checksum
// making command + payload + checksum add up to 0 in 8 bits.
inline Bytes SltaFrame(const Bytes& m) {
  const auto n = static_cast<std::uint8_t>(m[1] + 1);
  Bytes f = {n, static_cast<std::uint8_t>(~n), m[0]};
  std::uint8_t sum = m[0];
  for (std::size_t i = 2; i < m.size(); ++i) {
    f.push_back(m[i]);
    sum = static_cast<std::uint8_t>(sum + m[i]);
  }
  f.push_back(static_cast<std::uint8_t>(-sum));
  return f;
}

// LPS: the start byte 01 and the sequence number, then the same N, ~N,
// command, payload and checksum.
inline Bytes LpsFrame(std::uint8_t seq, const Bytes& m) {
  Bytes f = {0x01, seq};
  const Bytes rest = SltaFrame(m);
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

// The parts one after another, e.g. a frame with the bytes around it.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace testframes
