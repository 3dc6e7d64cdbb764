// Decode throughput of the TWS codec on a recorded stream of 100,000 market-data callbacks: ticks
// (price, size, the real-time volume text), tick-by-tick trades and quotes, and depth-of-book
// updates, in socket-sized reads through the frame reader and the table-driven decoder, as the
// connection reads them; each decoded message gives its request id and one number, as a callback
// would. Beside it, in the same run on the same bytes, the independent client @stoqey/ib's own
// decoder reading the stream offline (tests/node/tws_decode_bench.js). Both sides are timed pass by
// pass on the wall clock, each while the other is not running, in six rounds of 0.8 s a side:
// `ours_best_per_s`/`stoqey_best_per_s` are the best passes (frames per second), the `_median_`
// counters the median ones, `x_best` and `x_median` our figure over theirs. The benchmark needs
// node and tests/node's packages (scripts/install-node-deps) and fails without them.
#include "brokers/ibkr/tws/codec.hpp"
#include "build_paths.hpp"
#include "fakes/fake_tws.hpp"
#include "platform/json.hpp"
#include "peer_passes.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// One run of @stoqey/ib's decoder over `path` for `seconds`: the rate of each of its passes, or the
// run ends with an error.
void stoqey_passes(const std::filesystem::path& path, double seconds, Passes& into) {
  const std::string cmd = "node " ZETRONA_SOURCE_DIR "/tests/node/tws_decode_bench.js " + path.string() + " " +
                          std::to_string(seconds) + " " + std::to_string(MAX_SERVER_VERSION) + " 2>&1";
  std::string out;
  const zetrona::Json j = peer_run(cmd, out);
  if (j.is_object() && j.value("errors", 1) == 0 && j.value("events", 0) >= FRAMES && take_rates(j, into)) return;
  std::fprintf(stderr, "tws_codec_bench: @stoqey/ib's figure is needed beside ours, every frame read without error "
                       "(node and tests/node's packages: scripts/install-node-deps): %s\n", out.c_str());
  std::exit(2);
}

// One pass of our decoder over `stream` as the connection reads it: socket-sized reads through the
// frame reader, each frame decoded in place into the one message the connection reuses, its
// request id and one number read as a callback would. Answers the frames decoded (every one, or
// the run ends with an error).
std::int64_t our_pass(const std::string& stream) {
  FrameReader reader;
  Message m;
  std::string_view payload;
  std::string error;
  std::int64_t decoded = 0;
  for (std::size_t pos = 0; pos < stream.size(); pos += 4096) {
    reader.feed(stream.data() + pos, std::min<std::size_t>(4096, stream.size() - pos));
    while (reader.next(payload, error) == FrameReader::Status::frame) {
      if (!decode_view(payload, MAX_SERVER_VERSION, m, error)) {
        std::fprintf(stderr, "tws_codec_bench: the decoder refused a frame of the stream: %s\n", error.c_str());
        std::exit(2);
      }
      benchmark::DoNotOptimize(m.i("reqId"));
      benchmark::DoNotOptimize(m.d("price"));
      ++decoded;
    }
  }
  if (decoded != FRAMES) {
    std::fprintf(stderr, "tws_codec_bench: the decoder lost frames of the stream\n");
    std::exit(2);
  }
  return decoded;
}

// Our passes for at least `seconds` of the wall clock, after one warm-up pass.
double our_passes(const std::string& stream, double seconds, Passes& into) {
  using Steady = std::chrono::steady_clock;
  our_pass(stream);
  double spent = 0;
  while (spent < seconds) {
    const auto t0 = Steady::now();
    const std::int64_t frames = our_pass(stream);
    const double s = std::chrono::duration<double>(Steady::now() - t0).count();
    into.rates.push_back(static_cast<double>(frames) / s);
    spent += s;
  }
  return spent;
}

// Six rounds, each the peer's run then ours, never both at once: a load that comes and goes on a
// shared machine falls on both sides. Compared: best pass against best pass, median against median.
void BM_DecodeTickStream(benchmark::State& state) {
  const std::string stream = tick_stream(FRAMES);
  const auto path = std::filesystem::temp_directory_path() / ("tws_codec_bench_" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(stream.data(), static_cast<std::streamsize>(stream.size()));
  }
  Passes ours, theirs;
  double spent = 0;
  for (auto _ : state) {
    for (int round = 0; round < 6; ++round) {
      stoqey_passes(path, 0.8, theirs);
      spent += our_passes(stream, 0.8, ours);
    }
    state.SetIterationTime(spent);
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(ours.rates.size()) * FRAMES);
  state.SetBytesProcessed(static_cast<std::int64_t>(ours.rates.size()) * static_cast<std::int64_t>(stream.size()));
  state.counters["ours_best_per_s"] = ours.best();
  state.counters["ours_median_per_s"] = ours.median();
  state.counters["stoqey_best_per_s"] = theirs.best();
  state.counters["stoqey_median_per_s"] = theirs.median();
  state.counters["x_best"] = ours.best() / theirs.best();
  state.counters["x_median"] = ours.median() / theirs.median();
}
BENCHMARK(BM_DecodeTickStream)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
