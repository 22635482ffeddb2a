// The NET frame decoder driven by a fuzz input: the first byte chooses how
// many bytes are fed at a time, the rest is the stream. Every frame decoded
// is encoded again and must give back exactly the stream's bytes, in order;
// a broken stream must say why.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/wire.h"

inline void FuzzNetStream(eNetSender sender, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t step = data[0] == 0 ? size : data[0] % 32 + 1;
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;
  cNetDecoder decoder(sender);
  std::size_t fed = 0, matched = 0;
  for (;;) {
    sNetFrame frame;
    const eNetNext next = decoder.Next(&frame);
    if (next == NET_FRAME) {
      std::uint8_t again[NET_MAX_FRAME];
      const std::size_t n = NetEncode(frame, again, sizeof again);
      if (n == 0 || n > fed - matched || std::memcmp(again, stream + matched, n) != 0) std::abort();
      matched += n;
      continue;
    }
    if (next == NET_BROKEN) {
      if (decoder.Reason()[0] == 0) std::abort();
      return;
    }
    if (fed == length) break;
    const std::size_t n = length - fed < step ? length - fed : step;
    const std::size_t took = decoder.Feed(stream + fed, n);
    if (took == 0) std::abort();  // Next took every whole frame, so there is room
    fed += took;
  }
  const eNetNext end = decoder.End();
  if ((end == NET_NEED_MORE) != (matched == length)) std::abort();
}
