// Decode throughput of the TWS codec on a recorded stream of market-data callbacks (frames per
// second through the frame reader and the table-driven decoder).
#include "brokers/ibkr/tws/codec.hpp"
#include "fakes/fake_tws.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace zetrona::brokers::tws;

std::string tick_stream(int frames) {
  using zetrona::testing::tws_frame;
  std::string s;
  for (int i = 0; i < frames; ++i) {
    const std::string req = std::to_string(1 + i % 8);
    switch (i % 4) {
      case 0: s += tws_frame({"1", "3", req, "1", std::to_string(10.0 + i % 100 * 0.01), "300", "0"}); break;
      case 1: s += tws_frame({"2", "6", req, "0", std::to_string(100 + i % 50)}); break;
      case 2: s += tws_frame({"46", "6", req, "48", "10.51;100;1766323681000;" + std::to_string(500 + i) + ";10.4;true"}); break;
      default: s += tws_frame({"1", "3", req, "2", std::to_string(10.02 + i % 100 * 0.01), "200", "0"}); break;
    }
  }
  return s;
}

void BM_DecodeTickStream(benchmark::State& state) {
  const int frames = 10000;
  const std::string stream = tick_stream(frames);
  std::int64_t decoded = 0;
  for (auto _ : state) {
    FrameReader reader;
    // Socket-sized reads.
    std::string payload, error;
    for (std::size_t pos = 0; pos < stream.size(); pos += 4096) {
      reader.feed(stream.data() + pos, std::min<std::size_t>(4096, stream.size() - pos));
      while (reader.next(payload, error) == FrameReader::Status::frame) {
        Decoded d = decode(payload, MAX_SERVER_VERSION);
        benchmark::DoNotOptimize(d.message.d("price"));
        ++decoded;
      }
    }
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeTickStream)->Unit(benchmark::kMillisecond);

}  // namespace
