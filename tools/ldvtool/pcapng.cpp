// pcapng.cpp - the blocks of a pcapng file, little-endian.
#include "pcapng.h"

#include <cerrno>

namespace ldvtool {
namespace {

// Shifting gives little-endian bytes whatever the host's own order: 0x1A2B3C4D is stored as 4D 3C
// 2B 1A.
void Le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Le16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A block: type, total length, body (padded to 32 bits), total length.
Bytes Block(std::uint32_t type, const Bytes& body) {
  Bytes padded = body;
  while (padded.size() % 4) padded.push_back(0);
  // The 12 bytes are the type and the two copies of the length. The padding counts too: a body of
  // 29 bytes is padded to 32 and gives a total of 44.
  const auto total = static_cast<std::uint32_t>(padded.size() + 12);
  Bytes b;
  Le32(b, type);
  Le32(b, total);
  b.insert(b.end(), padded.begin(), padded.end());
  Le32(b, total);
  return b;
}

}  // namespace

PcapngWriter::~PcapngWriter() { Close(); }

bool PcapngWriter::Open(const std::string& path) {
  Close();
  // Reset only after Close(), which may itself record a failure of the previous file.
  failed_ = false;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  Bytes shb;
  Le32(shb, 0x1A2B3C4D);  // byte-order magic
  Le16(shb, 1);           // version 1.0
  Le16(shb, 0);
  Le32(shb, 0xFFFFFFFF);  // section length: not given
  Le32(shb, 0xFFFFFFFF);
  Put(Block(0x0A0D0D0A, shb));
  Bytes idb;
  Le16(idb, kLinkTypeUser0);
  Le16(idb, 0);
  Le32(idb, 0);  // no snapshot length
  Put(Block(0x00000001, idb));
  // The flush brings a full disk to light here, as a failed Open, and not at some later packet.
  if (std::fflush(file_) != 0) failed_ = true;
  return !failed_;
}

void PcapngWriter::Write(PcapRecord kind, Side from, std::int64_t microseconds, const Bytes& bytes) {
  if (!file_) return;
  // The time goes out as two 32-bit halves, the high one first. The interface block carries no
  // resolution option, so readers take the unit to be microseconds, the format's default.
  const auto ts = static_cast<std::uint64_t>(microseconds);
  // Counts the four header bytes but not the padding that Block adds: 5 message bytes give 9.
  const auto length = static_cast<std::uint32_t>(bytes.size() + 4);
  Bytes epb;
  Le32(epb, 0);  // interface 0
  Le32(epb, static_cast<std::uint32_t>(ts >> 32));
  Le32(epb, static_cast<std::uint32_t>(ts));
  Le32(epb, length);  // captured
  Le32(epb, length);  // on the wire
  epb.push_back(kPcapVersion);
  epb.push_back(static_cast<std::uint8_t>(kind));
  epb.push_back(from == Side::kHost ? 0 : 1);
  epb.push_back(0);
  epb.insert(epb.end(), bytes.begin(), bytes.end());
  Put(Block(0x00000006, epb));
  if (std::fflush(file_) != 0) failed_ = true;
}

void PcapngWriter::Put(const Bytes& block) {
  // A failure is only remembered here; the caller of Write learns of it from Close().
  if (std::fwrite(block.data(), 1, block.size(), file_) != block.size()) failed_ = true;
}

bool PcapngWriter::Close() {
  // With no file open, this repeats the last outcome, so a second Close() gives the same answer as
  // the first.
  if (!file_) return !failed_;
  // A close without any failure leaves errno as the caller had it.
  const int saved = errno;
  if (std::fclose(file_) != 0) failed_ = true;
  else if (!failed_) errno = saved;
  file_ = nullptr;
  return !failed_;
}

}  // namespace ldvtool
