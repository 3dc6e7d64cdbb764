// libFuzzer target: arbitrary bytes through the frame reader and the decoder, at every supported
// server version. Nothing may crash, hang or read out of bounds; every frame either decodes or
// comes back with a reason.
#include "brokers/ibkr/tws/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace zetrona::brokers::tws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int version = MIN_SERVER_VERSION + data[0] % (MAX_SERVER_VERSION - MIN_SERVER_VERSION + 1);
  // The stream is fed in pieces whose sizes come from the input too.
  FrameReader reader(4096);
  std::size_t pos = 1;
  std::string payload, error;
  while (pos < size) {
    const std::size_t step = 1 + data[pos] % 64;
    const std::size_t n = std::min(step, size - pos);
    reader.feed(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    for (;;) {
      auto st = reader.next(payload, error);
      if (st == FrameReader::Status::need_more) break;
      if (st == FrameReader::Status::frame) {
        Decoded d = decode(payload, version);
        if (d.ok && d.message.layout) {
          for (const auto& f : d.message.layout->fields) {
            (void)d.message.i(f.name);
            (void)d.message.d(f.name);
            (void)d.message.s(f.name);
            (void)d.message.list(f.name);
          }
        }
      }
    }
  }
  // The whole input as one payload, too.
  (void)decode(std::string(reinterpret_cast<const char*>(data), size), version);
  return 0;
}
