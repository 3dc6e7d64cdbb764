// The fake TWS's price paths: a contract's prices follow scripted points on the fake's clock. A
// passed point becomes the contract's touch, is streamed to the open market-data requests of the
// contract and fills the working orders it crosses, with the fill messages of the order engine.
// Its tape prints to the tick-by-tick subscriptions and its book goes to the depth subscriptions.
#include "fakes/fake_tws.hpp"

#include <algorithm>
#include <cmath>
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

// Prices as TWS writes them, with a cent's or a ten-thousandth's noise removed.
double tick_of(double price) { return price >= 1.0 ? 0.01 : 0.0001; }
double on_tick(double v) { return std::round(v * 10000.0) / 10000.0; }

// The k-th print of a tape lifts the ask when the running share of buys calls for one more.
bool print_is_buy(long long k, double buy_share) {
  const double share = std::clamp(buy_share, 0.0, 1.0);
  return std::ceil(static_cast<double>(k + 1) * share) > std::ceil(static_cast<double>(k) * share);
}

platform::WallTime print_time(const FakePricePoint& pt, long long k) {
  return pt.at + std::chrono::duration_cast<platform::Duration>(
                     std::chrono::duration<double>(static_cast<double>(k) / pt.tape.per_second));
}

constexpr auto kPrintHorizon = std::chrono::minutes(2);  // a clock jump plays no older prints

}  // namespace

void FakeTws::set_price_path(const std::string& key, std::vector<FakePricePoint> points) {
  std::stable_sort(points.begin(), points.end(),
                   [](const FakePricePoint& a, const FakePricePoint& b) { return a.at < b.at; });
  {
    std::lock_guard g(_mu);
    PathState st;
    st.points = std::move(points);
    _paths[key] = std::move(st);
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

size_t FakeTws::tick_by_tick_subscriptions(const std::string& key) const {
  std::lock_guard g(_mu);
  return static_cast<size_t>(std::count_if(_tbt_subs.begin(), _tbt_subs.end(), [&](const StreamSub& m) {
    return m.key == key && !m.session.expired();
  }));
}

size_t FakeTws::depth_subscriptions(const std::string& key) const {
  std::lock_guard g(_mu);
  return static_cast<size_t>(std::count_if(_depth_subs.begin(), _depth_subs.end(), [&](const StreamSub& m) {
    return m.key == key && !m.session.expired();
  }));
}

long long FakeTws::prints(const std::string& key) const {
  std::lock_guard g(_mu);
  auto it = _paths.find(key);
  return it == _paths.end() ? 0 : it->second.printed;
}

bool FakeTws::handle_stream(const std::shared_ptr<Session>& s, const FakeRequest& r, int version, std::string& out) {
  auto gone = [](const StreamSub& m) { return m.session.expired(); };
  switch (r.id) {
    case 97:  // reqTickByTickData
    case 10: {  // reqMktDepth
      const std::string req = r.get("reqId");
      std::string key = fake_contract_key(r.get("symbol"), r.get("secType"), r.get("currency"));
      if (!_contracts.count(key)) {
        for (const auto& [k, c] : _contracts)
          if (std::to_string(c.con_id) == r.get("conId")) key = k;
      }
      if (!_contracts.count(key)) {
        out = tws_error_frame(req, 200, "No security definition has been found for the request", version);
        return true;
      }
      StreamSub sub;
      sub.session = s;
      sub.owner = s.get();
      sub.req = req;
      sub.key = key;
      sub.version = version;
      if (r.id == 97) {
        const std::string type = r.get("tickType");
        if (type != "Last" && type != "AllLast") {
          out = tws_error_frame(req, 10189, "Failed to request tick-by-tick data: unsupported tick type " + type,
                                version);
          return true;
        }
        sub.tick_type.assign(1, type == "Last" ? '1' : '2');
        std::erase_if(_tbt_subs, gone);
        _tbt_subs.push_back(std::move(sub));
        return true;
      }
      sub.smart = r.get("isSmartDepth") == "1";
      sub.rows = std::max(0, std::atoi(r.get("numRows").c_str()));
      // The book stands at once when the contract already trades on its path.
      if (auto p = _paths.find(key); p != _paths.end() && p->second.current)
        out = book_frames_locked(sub, *p->second.current);
      std::erase_if(_depth_subs, gone);
      _depth_subs.push_back(std::move(sub));
      return true;
    }
    case 98:  // cancelTickByTickData
    case 11: {  // cancelMktDepth
      const std::string req = r.get("reqId");
      auto& subs = r.id == 98 ? _tbt_subs : _depth_subs;
      std::erase_if(subs, [&](const StreamSub& m) { return (m.owner == s.get() && m.req == req) || m.session.expired(); });
      return true;
    }
    default: return false;
  }
}

std::string FakeTws::book_frames_locked(StreamSub& sub, const FakePricePoint& pt) {
  const double bid = pt.bid.value_or(pt.last), ask = pt.ask.value_or(pt.last);
  const int rows = std::min(sub.rows, std::max(0, pt.tape.book_rows));
  const double step = tick_of(pt.last);
  std::string out;
  auto row = [&](int pos, int side, double price, int& sent) {
    // Insert a row the book did not have yet, update one it has; rows past the new depth go.
    const int op = pos < sent ? 1 : 0;
    const std::string size = std::to_string(pt.tape.book_size);
    if (sub.smart) {
      std::vector<std::string> f = {"13", "1", sub.req, std::to_string(pos), "NSDQ", std::to_string(op),
                                    std::to_string(side), price_text(on_tick(price)), size};
      if (sub.version >= 146) f.push_back("1");
      out += tws_frame(f);
    } else {
      out += tws_frame({"12", "1", sub.req, std::to_string(pos), std::to_string(op), std::to_string(side),
                        price_text(on_tick(price)), size});
    }
  };
  for (int i = 0; i < rows; ++i) row(i, 1, bid - step * i, sub.bid_rows);
  for (int i = 0; i < rows; ++i) row(i, 0, ask + step * i, sub.ask_rows);
  for (auto [side, sent] : {std::pair{1, &sub.bid_rows}, std::pair{0, &sub.ask_rows}}) {
    for (int pos = *sent - 1; pos >= rows; --pos) {
      if (sub.smart) {
        std::vector<std::string> f = {"13", "1", sub.req, std::to_string(pos), "NSDQ", "2", std::to_string(side),
                                      "0", "0"};
        if (sub.version >= 146) f.push_back("1");
        out += tws_frame(f);
      } else {
        out += tws_frame({"12", "1", sub.req, std::to_string(pos), "2", std::to_string(side), "0", "0"});
      }
    }
    *sent = rows;
  }
  return out;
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
      for (;;) {
        // The next thing that happened: a point (which wins a tie: its tape starts there), or a
        // print of the point before it.
        const bool point_due = st.next < st.points.size() && st.points[st.next].at <= now;
        std::optional<platform::WallTime> print_at;
        if (st.current && st.current->tape.per_second > 0) {
          const auto& cur = *st.current;
          if (print_time(cur, st.print_no) < now - kPrintHorizon) {
            const double behind = std::chrono::duration<double>(now - kPrintHorizon - cur.at).count();
            st.print_no = std::max(st.print_no, static_cast<long long>(std::ceil(behind * cur.tape.per_second)));
          }
          const auto at = print_time(cur, st.print_no);
          if (at <= now && (st.next >= st.points.size() || at < st.points[st.next].at)) print_at = at;
        }
        if (!point_due && !print_at) break;
        if (print_at) {
          const FakePricePoint& cur = *st.current;
          const bool buy = print_is_buy(st.print_no, cur.tape.buy_share);
          const double px = buy ? cur.ask.value_or(cur.last) : cur.bid.value_or(cur.last);
          const std::string time = std::to_string(static_cast<long long>(std::floor(platform::to_epoch(*print_at))));
          ++st.print_no;
          ++st.printed;
          for (const auto& m : _tbt_subs) {
            if (m.key != key) continue;
            if (auto s = m.session.lock())
              sends.emplace_back(std::move(s), tws_frame({"99", m.req, m.tick_type, time, price_text(px),
                                                          std::to_string(cur.tape.size), "0", cur.tape.exchange, ""}));
          }
          // The trade adds to the day's volume, when the path gives one.
          if (auto v = _day_volume.find(key); v != _day_volume.end()) {
            v->second += cur.tape.size;
            for (auto& t : _ticks[key])
              if (t.kind == FakeTick::size && t.type == 8) t.value = std::to_string(v->second);
            for (const auto& m : _md_subs) {
              if (m.key != key) continue;
              if (auto s = m.session.lock())
                sends.emplace_back(std::move(s), tws_frame({"2", "6", m.req,
                                                            std::to_string(m.granted >= 3 ? delayed_type(8) : 8),
                                                            std::to_string(v->second)}));
            }
          }
          continue;
        }
        const FakePricePoint pt = st.points[st.next++];
        st.current = pt;
        st.print_no = 0;
        for (auto& m : _depth_subs) {
          if (m.key != key) continue;
          if (auto s = m.session.lock()) {
            if (std::string book = book_frames_locked(m, pt); !book.empty()) sends.emplace_back(std::move(s), std::move(book));
          }
        }
        const double last = pt.last, bid = pt.bid.value_or(pt.last), ask = pt.ask.value_or(pt.last);
        // A point's volume is the day's volume at least: the prints since went on adding to it.
        std::optional<long long> volume;
        if (pt.volume) {
          auto& v = _day_volume[key];
          v = std::max(v, *pt.volume);
          volume = v;
        }
        // A snapshot answers the ticks in this order: the volume, the touch, the last (a reader
        // that stops at its first usable price still has the volume).
        auto& ticks = _ticks[key];
        std::erase_if(ticks, [&](const FakeTick& t) {
          return (t.kind == FakeTick::price && (t.type == 1 || t.type == 2 || t.type == 4)) ||
                 (volume && t.kind == FakeTick::size && t.type == 8);
        });
        if (volume) ticks.insert(ticks.begin(), {FakeTick::size, 8, std::to_string(*volume)});
        ticks.push_back({FakeTick::price, 1, price_text(bid)});
        ticks.push_back({FakeTick::price, 2, price_text(ask)});
        ticks.push_back({FakeTick::price, 4, price_text(last)});
        for (const auto& m : _md_subs) {
          if (m.key != key) continue;
          auto s = m.session.lock();
          if (!s) continue;
          // The same order on a stream.
          std::string frames;
          if (volume)
            frames += tws_frame({"2", "6", m.req, std::to_string(m.granted >= 3 ? delayed_type(8) : 8),
                                 std::to_string(*volume)});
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
