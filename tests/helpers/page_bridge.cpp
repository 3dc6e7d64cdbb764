// What the page tests need of the real bridge, printed for the page test kit:
//   page_bridge methods                      the JSON list of every bridge method's name
//   page_bridge push <callback> [guarded]    the exact script of one push of the text read on stdin
//   page_bridge forex-board                  the push of the bridge's forex board, read through the
//                                            real OANDA adapter from the fake v20 service
// The push script is the one the program evaluates in its window (`app::push_script`).
#include "app/bridge_brokers.hpp"
#include "app/bridge_context.hpp"
#include "app/bridge_scan.hpp"
#include "app/bridge_shell.hpp"
#include "app/page_callbacks.hpp"
#include "app/recording_host.hpp"
#include "app/scanner_api.hpp"
#include "brokers/oanda/oanda_broker.hpp"
#include "fakes/fake_oanda.hpp"
#include "platform/threads.hpp"
#include "selection/jorvane_scan_forex.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// The method names, from a bridge registered the way start-up does it (nothing is called).
zetrona::Json method_names() {
  using namespace zetrona::app;
  ScannerAPI api;
  register_shell_methods(api);
  register_bridge_methods(api, BridgeContext{});
  register_scan_methods(api);
  return zetrona::Json(api.method_names());
}

// Every pair of the scan's board priced by the fake service (a distinct bid per pair, a spread of
// two points, a day's open below the price), read by the real adapter through the real bridge
// method; the one script it pushes to the page.
int forex_board() {
  using namespace zetrona;
  testing::FakeOanda fake;
  int n = 0;
  for (const std::string& pair : selection::FOREX_PAIRS) {
    const std::string instrument = pair.substr(0, 3) + "_" + pair.substr(3);
    const bool jpy = pair.find("JPY") != std::string::npos;
    const bool metal = pair[0] == 'X';
    const double bid = metal ? 100.0 + 10 * n : jpy ? 100.0 + n : 1.0 + n / 100.0;
    const int decimals = jpy || metal ? 3 : 5;
    const double point = jpy || metal ? 0.001 : 0.00001;
    char b[32], a[32], o[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, bid);
    std::snprintf(a, sizeof a, "%.*f", decimals, bid + 2 * point);
    std::snprintf(o, sizeof o, "%.*f", decimals, bid * 0.99);
    fake.set_price(instrument, b, a);
    fake.set_candle_open(instrument, o);
    ++n;
  }
  brokers::OandaBroker::Options opt;
  opt.base_practice = opt.base_live = fake.base_url();
  opt.log = [](brokers::oanda::LogLevel, const std::string& line) { std::cerr << line << "\n"; };
  brokers::OandaBroker oanda(opt);
  auto [ok, message] = oanda.connect(testing::FakeOanda::TOKEN, testing::FakeOanda::ACCOUNT);
  if (!ok) {
    std::cerr << "connexion OANDA impossible : " << message << "\n";
    return 4;
  }
  platform::TrackedExecutor workers;
  app::ScannerAPI api{&workers};
  auto window = std::make_shared<app::test::RecordingWindow>();
  api.set_window(window);
  app::BridgeContext ctx;
  ctx.oanda = &oanda;
  app::register_broker_methods(api, ctx);
  api.call("get_forex_board", Json::array());
  workers.wait_idle();
  oanda.disconnect();
  for (const auto& script : window->taken()) std::cout << script << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zetrona::app;
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  if (cmd == "forex-board") return forex_board();
  if (cmd == "methods") {
    std::cout << method_names().dump() << "\n";
    return 0;
  }
  if (cmd == "push" && argc >= 3) {
    std::string name = argv[2];
    bool guarded = argc >= 4 && std::string(argv[3]) == "guarded";
    const PageCallback* found = nullptr;
    for (const PageCallback* cb : page_callbacks::ALL)
      if (name == cb->name && (!found || (guarded && cb->guarded))) found = cb;
    if (!found) {
      std::cerr << "callback inconnu : " << name << "\n";
      return 3;
    }
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::cout << push_script(*found, text);
    return 0;
  }
  return 2;
}
