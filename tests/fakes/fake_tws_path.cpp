// The fake TWS's price paths: a contract's prices follow scripted points on the fake's clock. A
// passed point becomes the contract's touch, is streamed to the open market-data requests of the
// contract and fills the working orders it crosses, with the fill messages of the order engine.
#include "fakes/fake_tws.hpp"

#include <algorithm>
#include <cstdio>

namespace zetrona::testing {

namespace {

std::string price_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

double number(const std::string& text) {
  try {
    return text.empty() ? 0.0 : std::stod(text);
  } catch (...) {
    return 0.0;
  }
}

int delayed_type(int live) {
  switch (live) {
    case 1: return 66;
    case 2: return 67;
    case 4: return 68;
    case 8: return 74;
    default: return live;
  }
}

// Where a working order trades against this touch, if it does. Resting limits trade at their
// limit; a stop, once the last reached its trigger, trades at the touch (stop market) or rests
// at its limit (stop limit).
std::optional<double> crossing_price(FakeTws::FakeOrder& o, double last, double bid, double ask) {
  const bool buy = o.action == "BUY";
  const double lmt = number(o.lmt_price);
  if (o.order_type == "LMT") {
    if (lmt <= 0) return std::nullopt;
    if (buy ? ask <= lmt : bid >= lmt) return lmt;
    return std::nullopt;
  }
  if (o.order_type == "STP" || o.order_type == "STP LMT") {
    const double trigger = number(o.aux_price);
    if (trigger <= 0) return std::nullopt;
    if (!o.triggered && (buy ? last >= trigger : last <= trigger)) o.triggered = true;
    if (!o.triggered) return std::nullopt;
    const double touch = buy ? ask : bid;
    if (o.order_type == "STP") return touch;
    if (lmt <= 0) return std::nullopt;
    if (buy ? touch <= lmt : touch >= lmt) return touch;
  }
  return std::nullopt;
}

}  // namespace

void FakeTws::set_price_path(const std::string& key, std::vector<FakePricePoint> points) {
  std::stable_sort(points.begin(), points.end(),
                   [](const FakePricePoint& a, const FakePricePoint& b) { return a.at < b.at; });
  {
    std::lock_guard g(_mu);
    _paths[key] = PathState{std::move(points), 0};
  }
  std::lock_guard p(_path_mu);
  if (!_path_poller.joinable()) _path_poller = std::thread([this] { path_poll_loop(); });
}

void FakeTws::path_poll_loop() {
  while (!_stop.load()) {
    advance_path();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // real time: the poller only reads the clock
  }
}

size_t FakeTws::market_data_subscriptions(const std::string& key) const {
  std::lock_guard g(_mu);
  return static_cast<size_t>(std::count_if(_md_subs.begin(), _md_subs.end(), [&](const MarketDataSub& m) {
    return m.key == key && !m.session.expired();
  }));
}

void FakeTws::add_market_data_sub(const std::shared_ptr<Session>& s, const std::string& req, const std::string& key,
                                  int granted) {
  _md_subs.push_back({s, s.get(), req, key, granted});
}

void FakeTws::cancel_market_data_sub(const Session* s, const std::string& req) {
  std::erase_if(_md_subs, [&](const MarketDataSub& m) { return (m.owner == s && m.req == req) || m.session.expired(); });
}

std::string FakeTws::cross_orders_locked(const std::string& key, double last, double bid, double ask) {
  std::string out;
  for (auto& [id, o] : _orders) {
    if (o.key != key || o.what_if || o.status != "Submitted" || o.filled >= o.quantity) continue;
    const auto price = crossing_price(o, last, bid, ask);
    if (!price) continue;
    long long qty = o.quantity - o.filled;
    if (auto cap = _fill_caps.find(key); cap != _fill_caps.end()) qty = std::min(qty, cap->second - o.filled);
    if (qty <= 0) continue;
    out += fill_locked(o, qty, *price);
  }
  return out;
}

void FakeTws::advance_path() {
  std::lock_guard p(_path_mu);
  // Frames in the order they happened: to one session (a stream's ticks) or to all (fills).
  std::vector<std::pair<std::shared_ptr<Session>, std::string>> sends;
  {
    std::lock_guard g(_mu);
    if (_paths.empty()) return;
    const platform::WallTime now = (_clock ? *_clock : platform::system_clock()).now();
    for (auto& [key, st] : _paths) {
      while (st.next < st.points.size() && st.points[st.next].at <= now) {
        const FakePricePoint pt = st.points[st.next++];
        const double last = pt.last, bid = pt.bid.value_or(pt.last), ask = pt.ask.value_or(pt.last);
        // A snapshot answers the ticks in this order: the volume, the touch, the last (a reader
        // that stops at its first usable price still has the volume).
        auto& ticks = _ticks[key];
        std::erase_if(ticks, [&](const FakeTick& t) {
          return (t.kind == FakeTick::price && (t.type == 1 || t.type == 2 || t.type == 4)) ||
                 (pt.volume && t.kind == FakeTick::size && t.type == 8);
        });
        if (pt.volume) ticks.insert(ticks.begin(), {FakeTick::size, 8, std::to_string(*pt.volume)});
        ticks.push_back({FakeTick::price, 1, price_text(bid)});
        ticks.push_back({FakeTick::price, 2, price_text(ask)});
        ticks.push_back({FakeTick::price, 4, price_text(last)});
        for (const auto& m : _md_subs) {
          if (m.key != key) continue;
          auto s = m.session.lock();
          if (!s) continue;
          // The same order on a stream.
          std::string frames;
          if (pt.volume)
            frames += tws_frame({"2", "6", m.req, std::to_string(m.granted >= 3 ? delayed_type(8) : 8),
                                 std::to_string(*pt.volume)});
          for (const auto& [type, value] : {std::pair{1, bid}, std::pair{2, ask}, std::pair{4, last}}) {
            const int shown = m.granted >= 3 ? delayed_type(type) : type;
            frames += tws_frame({"1", "3", m.req, std::to_string(shown), price_text(value), "0", "0"});
          }
          sends.emplace_back(std::move(s), std::move(frames));
        }
        if (std::string fills = cross_orders_locked(key, last, bid, ask); !fills.empty())
          sends.emplace_back(nullptr, std::move(fills));
      }
    }
  }
  for (auto& [s, bytes] : sends) {
    if (s) {
      write(s, bytes);
    } else {
      send_raw(bytes);
    }
  }
}

}  // namespace zetrona::testing
