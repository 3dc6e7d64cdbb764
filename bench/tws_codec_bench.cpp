// Decode throughput of the TWS codec on a recorded stream of 100,000 market-data callbacks: ticks
// (price, size, the real-time volume text), tick-by-tick trades and quotes, and depth-of-book
// updates, in socket-sized reads through the frame reader and the table-driven decoder, as the
// connection reads them; each decoded message gives its request id and one number, as a callback
// would. items/s is frames per second. Beside it, in the same run on the same bytes:
// `stoqey_per_s`, the independent client @stoqey/ib's own decoder reading the stream offline
// (tests/node/tws_decode_bench.js; its best pass over 3 seconds), and `x_stoqey`, our rate over
// theirs. The benchmark needs node
// and tests/node's packages (scripts/install-node-deps) and fails without them.
#include "brokers/ibkr/tws/codec.hpp"
#include "build_paths.hpp"
#include "fakes/fake_tws.hpp"
#include "platform/json.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

using namespace zetrona::brokers::tws;
using zetrona::testing::tws_frame;

constexpr int FRAMES = 100000;

std::string price_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string tick_stream(int frames) {
  std::string s;
  for (int i = 0; i < frames; ++i) {
    const std::string req = std::to_string(1 + i % 8);
    const std::string px = price_text(10.0 + i % 100 * 0.01), px2 = price_text(10.02 + i % 100 * 0.01);
    const std::string time = std::to_string(1766323681 + i / 100);
    switch (i % 8) {
      case 0: s += tws_frame({"1", "6", req, "1", px, "300", "0"}); break;
      case 1: s += tws_frame({"2", "6", req, "0", std::to_string(100 + i % 50)}); break;
      case 2: s += tws_frame({"46", "6", req, "48", "10.51;100;1766323681000;" + std::to_string(500 + i) + ";10.4;true"}); break;
      case 3: s += tws_frame({"1", "6", req, "2", px2, "200", "0"}); break;
      case 4: s += tws_frame({"99", req, "2", time, px, std::to_string(1 + i % 300), "2", "ISLAND", ""}); break;
      case 5:
        s += tws_frame({"13", "1", req, std::to_string(i % 10), "NSDQ", std::to_string(i % 3), std::to_string(i % 2), px,
                        std::to_string(100 * (1 + i % 7)), "1"});
        break;
      case 6: s += tws_frame({"99", req, "3", time, px, px2, "300", "400", "0"}); break;
      default: s += tws_frame({"2", "6", req, "3", std::to_string(200 + i % 50)}); break;
    }
  }
  return s;
}

// @stoqey/ib's frames per second on `stream`, or the run ends with an error.
double stoqey_rate(const std::string& stream) {
  const auto path = std::filesystem::temp_directory_path() / ("tws_codec_bench_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(stream.data(), static_cast<std::streamsize>(stream.size()));
  }
  const std::string cmd = "node " ZETRONA_SOURCE_DIR "/tests/node/tws_decode_bench.js " + path.string() + " 3 " +
                          std::to_string(MAX_SERVER_VERSION) + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int rc = ::pclose(p);
    std::filesystem::remove(path);
    const auto j = zetrona::Json::parse(out, nullptr, false);
    if (rc == 0 && j.is_object() && j.contains("per_second") && j.value("errors", 1) == 0 &&
        j.value("events", 0) >= FRAMES && j["per_second"].get<double>() > 0)
      return j["per_second"].get<double>();
  }
  std::fprintf(stderr, "tws_codec_bench: @stoqey/ib's figure is needed beside ours, every frame read without error "
                       "(node and tests/node's packages: scripts/install-node-deps): %s\n", out.c_str());
  std::exit(2);
}

void BM_DecodeTickStream(benchmark::State& state) {
  static const std::string stream = tick_stream(FRAMES);
  static const double theirs = stoqey_rate(stream);
  std::int64_t decoded = 0, refused = 0;
  for (auto _ : state) {
    FrameReader reader;
    Message m;
    std::string_view payload;
    std::string error;
    for (std::size_t pos = 0; pos < stream.size(); pos += 4096) {
      reader.feed(stream.data() + pos, std::min<std::size_t>(4096, stream.size() - pos));
      while (reader.next(payload, error) == FrameReader::Status::frame) {
        if (!decode_into(payload, MAX_SERVER_VERSION, m, error)) ++refused;
        benchmark::DoNotOptimize(m.i("reqId"));
        benchmark::DoNotOptimize(m.d("price"));
        ++decoded;
      }
    }
  }
  if (refused > 0 || decoded != static_cast<std::int64_t>(state.iterations()) * FRAMES) {
    state.SkipWithError("the decoder refused or lost frames of the stream");
    return;
  }
  state.SetItemsProcessed(decoded);
  state.counters["stoqey_per_s"] = theirs;
  state.counters["x_stoqey"] = benchmark::Counter(static_cast<double>(decoded) / theirs, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeTickStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
