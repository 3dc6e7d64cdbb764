// Trade and depth streaming of the Interactive Brokers adapter. A subscribed symbol streams every
// trade (tick-by-tick "AllLast") into `_ts_buffer`, each print with its inferred aggressor side
// and the next adapter-wide `seq`, and, when asked, the ten best rows of each side of the
// smart-depth book into `_l2_book`. The book is kept by row position as TWS maintains it
// (insert, update, delete; error 317 resets it). Callbacks run on the loop; the buffer and the
// book hand readers consistent copies. Ownership: `SubscriptionTable` reserves the symbol before
// any request, so exactly one of several concurrent subscribers is told it owns the feed.
#include "brokers/ibkr/ibkr_manager.hpp"
#include "brokers/ibkr/ibkr_trade_rules.hpp"
#include "brokers/ibkr/tws/market_requests.hpp"

#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::brokers {

using platform::print_line;

struct IBKRManager::StreamState {
  std::string ticker;
  // Guards `alive` against the writes of the callbacks: once a symbol is dropped nothing of it is
  // written again, so a discarded list or book never comes back.
  std::mutex mu;
  bool alive = true;
  std::atomic<bool> depth_on{false};
  // Loop thread only.
  tws::Contract contract;
  int tick_req = 0, depth_req = 0;
  bool confirmed = false;
  std::string trade_error, depth_error;  // refusals seen before the subscription was confirmed
  std::vector<DepthLevel> bid_rows, ask_rows;  // by row position
  ibkr::TickRuleState tick_rule;
};

namespace {

constexpr size_t DEPTH_ROWS = 10;
constexpr size_t MAX_TRACKED_ROWS = 64;  // TWS sends at most the rows asked; more is a broken feed

bool is_warning(int code) { return code >= 2100 && code < 2200; }

std::vector<DepthLevel> best_of(const std::vector<DepthLevel>& rows, bool bids) {
  std::vector<DepthLevel> out;
  for (const auto& r : rows)
    if (std::isfinite(r.price) && r.price > 0) out.push_back(r);
  std::stable_sort(out.begin(), out.end(), [bids](const DepthLevel& a, const DepthLevel& b) {
    return bids ? a.price > b.price : a.price < b.price;
  });
  if (out.size() > DEPTH_ROWS) out.resize(DEPTH_ROWS);
  return out;
}

void apply_depth_row(std::vector<DepthLevel>& rows, long long position, int operation, DepthLevel level) {
  if (position < 0 || position >= static_cast<long long>(MAX_TRACKED_ROWS)) return;
  const auto pos = static_cast<size_t>(position);
  switch (operation) {
    case 0:  // insert: the rows below move down
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(std::min(pos, rows.size())), std::move(level));
      if (rows.size() > MAX_TRACKED_ROWS) rows.resize(MAX_TRACKED_ROWS);
      break;
    case 1:  // update
      if (pos < rows.size())
        rows[pos] = std::move(level);
      else if (pos == rows.size())
        rows.push_back(std::move(level));
      break;
    case 2:  // delete: the rows below move up
      if (pos < rows.size()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pos));
      break;
    default: break;
  }
}

void print_depth_hint() { print_line("   → Vérifier abonnement NASDAQ TotalView ou NYSE OpenBook dans TWS"); }

}  // namespace

bool IBKRManager::subscribe_symbol(const std::string& raw_ticker, bool with_l2) {
  if (!connected()) return false;
  auto ticker = clean_ticker(raw_ticker);
  if (!ticker) return false;
  const std::string t = *ticker;
  if (!_subs.reserve(t, with_l2)) return false;

  auto st = std::make_shared<StreamState>();
  st->ticker = t;
  {
    std::lock_guard g(_stream_mu);
    _streams[t] = st;
  }
  auto forget = [this, &t, &st] {
    {
      std::lock_guard g(_stream_mu);
      auto it = _streams.find(t);
      if (it != _streams.end() && it->second == st) _streams.erase(it);
    }
    {
      std::lock_guard g(st->mu);
      st->alive = false;
    }
  };

  auto ib = _ib();
  if (!ib) {
    forget();
    _subs.abandon(t);
    return false;
  }
  tws::Client* c = ib.get();
  const auto qualify = _options.waits.qualify;
  const auto confirm = _options.waits.stream_confirm;
  struct Created {
    bool qualified = false;
    std::string trade_error, depth_error;
  };

  // Loop side: the two requests' handlers.
  auto on_trade = [this, c, st](const tws::Message& m) {
    if (static_cast<tws::In>(m.id) == tws::In::error) {
      const int code = m.i32("code");
      if (is_warning(code)) return;
      const std::string text = "Error " + std::to_string(code) + " : " + std::string(m.s("message"));
      if (!st->confirmed) {
        st->trade_error = text;
      } else {
        print_line("⚠️ IBKR T&S " + st->ticker + " interrompu : " + text);
      }
      c->unroute(st->tick_req);
      return;
    }
    if (static_cast<tws::In>(m.id) != tws::In::tick_by_tick) return;
    const std::string_view type = m.s("tickType");
    if (type != "1" && type != "2") return;
    const double price = m.d("price").value_or(0.0);
    const double size = m.d("size").value_or(0.0);
    const long long time = m.i("time");
    std::optional<double> best_bid, best_ask;
    for (const auto& r : st->bid_rows)
      if (r.price > 0 && (!best_bid || r.price > *best_bid)) best_bid = r.price;
    for (const auto& r : st->ask_rows)
      if (r.price > 0 && (!best_ask || r.price < *best_ask)) best_ask = r.price;
    TapeTrade p;
    p.price = price;
    p.qty = size;
    p.side = ibkr::infer_side(price, best_bid, best_ask, st->tick_rule);
    p.ts = time > 0 ? static_cast<double>(time) : _clock.epoch();
    p.exchange = platform::make_valid_utf8(m.s("exchange"));
    std::lock_guard g(st->mu);
    if (!st->alive) return;
    p.seq = _ts_seq.fetch_add(1) + 1;
    _ts_buffer.append(st->ticker, p);
  };
  auto publish_book = [this, st] {
    std::lock_guard g(st->mu);
    if (!st->alive) return;
    _l2_book.set_book(st->ticker, best_of(st->bid_rows, true), best_of(st->ask_rows, false));
  };
  auto on_depth = [this, c, st, publish_book](const tws::Message& m) {
    const auto id = static_cast<tws::In>(m.id);
    if (id == tws::In::error) {
      const int code = m.i32("code");
      if (is_warning(code)) return;
      if (code == 317) {  // TWS resets the book: rows start over
        st->bid_rows.clear();
        st->ask_rows.clear();
        publish_book();
        return;
      }
      const std::string text = "Error " + std::to_string(code) + " : " + std::string(m.s("message"));
      c->unroute(st->depth_req);
      st->depth_on.store(false);
      st->bid_rows.clear();
      st->ask_rows.clear();
      publish_book();
      if (!st->confirmed) {
        st->depth_error = text;
      } else {
        print_line("⚠️ IBKR L2 (reqMktDepth) " + st->ticker + " — fallback tick-only : " + text);
        print_depth_hint();
      }
      return;
    }
    if (id != tws::In::market_depth && id != tws::In::market_depth_l2) return;
    DepthLevel level;
    level.price = m.d("price").value_or(0.0);
    level.qty = m.d("size").value_or(0.0);
    level.mm = platform::make_valid_utf8(m.s("marketMaker"));
    auto& rows = m.i("side") == 1 ? st->bid_rows : st->ask_rows;
    apply_depth_row(rows, m.i("position"), m.i32("operation"), std::move(level));
    publish_book();
  };

  std::optional<Created> got;
  std::string failure;
  try {
    got = ib->call<Created>(_options.waits.subscribe, [this, c, st, t, with_l2, qualify, confirm, on_trade, on_depth,
                                                       publish_book](const auto& reply) {
      auto resolved = std::make_shared<bool>(false);
      const int cd = c->req_contract_details(
          tws::Contract::stock(t), [this, c, st, with_l2, confirm, on_trade, on_depth, publish_book, reply, resolved](
                                       std::vector<tws::ContractDetails> found, std::optional<tws::ApiError>) {
            if (*resolved) return;
            *resolved = true;
            if (reply->cancelled() || reply->done()) return;
            if (found.empty()) {
              reply->set(Created{});
              return;
            }
            st->contract = found.front().contract;
            st->contract.exchange = "SMART";
            st->tick_req = c->next_request_id();
            c->route(st->tick_req, on_trade);
            tws::req_tick_by_tick_data(*c, st->tick_req, st->contract, "AllLast");
            if (with_l2) {
              st->depth_req = c->next_request_id();
              st->depth_on.store(true);
              publish_book();  // the book exists, empty, from here on
              c->route(st->depth_req, on_depth);
              tws::req_mkt_depth(*c, st->depth_req, st->contract, static_cast<int>(DEPTH_ROWS), true);
            }
            // A refusal comes back at once; past this grace the subscription stands.
            c->connection().post_after(confirm, [st, reply] {
              if (reply->cancelled()) return;
              st->confirmed = true;
              reply->set(Created{true, st->trade_error, st->depth_error});
            });
          });
      // Whatever was sent is withdrawn when the caller gives up.
      reply->on_cancel([this, c, st, cd] {
        c->unroute(cd);
        cancel_stream_on_loop(*c, *st);
      });
      c->connection().post_after(qualify, [c, reply, cd, resolved] {
        if (*resolved) return;
        *resolved = true;
        c->unroute(cd);
        reply->set(Created{});
      });
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }

  const bool trades = got && got->qualified && got->trade_error.empty();
  if (!trades) {
    forget();
    _subs.abandon(t);
    _ts_buffer.discard(t);
    _l2_book.discard(t);
    // Nothing of a failed subscription stays at the broker.
    if (got) ib->connection().post([this, c, st] { cancel_stream_on_loop(*c, *st); });
    if (failure.empty()) {
      failure = !got                ? "timeout " + std::to_string(_options.waits.subscribe.count() / 1000) + "s"
                : !got->qualified   ? "contrat non qualifié"
                                    : got->trade_error;
    }
    print_line("⚠️ IBKR subscribe_symbol " + t + " : " + failure);
    print_depth_hint();
    return false;
  }
  const bool depth = with_l2 && got->depth_error.empty() && st->depth_on.load();
  if (with_l2 && !depth) {
    print_line("⚠️ IBKR L2 (reqMktDepth) " + t + " — fallback tick-only : " + got->depth_error);
    print_depth_hint();
    _l2_book.discard(t);
  }
  if (!_subs.confirm(t)) {
    // Released while it was being created: the creation is undone.
    forget();
    ib->connection().post([this, c, st] { cancel_stream_on_loop(*c, *st); });
    _ts_buffer.discard(t);
    _l2_book.discard(t);
    return false;
  }
  print_line(std::string("📡 IBKR T&S") + (depth ? " + L2" : " (tick-only)") + " souscrit : " + t);
  return true;
}

void IBKRManager::cancel_stream_on_loop(tws::Client& c, StreamState& st) {
  if (st.tick_req) {
    c.unroute(st.tick_req);
    tws::cancel_tick_by_tick_data(c, st.tick_req);
    st.tick_req = 0;
  }
  if (st.depth_req) {
    c.unroute(st.depth_req);
    if (st.depth_on.exchange(false)) {
      tws::cancel_mkt_depth(c, st.depth_req, true);
    }
    st.depth_req = 0;
  }
}

void IBKRManager::unsubscribe_symbol(const std::string& raw_ticker) {
  auto ticker = clean_ticker(raw_ticker);
  if (!ticker) return;
  const std::string t = *ticker;
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard g(_stream_mu);
    auto it = _streams.find(t);
    if (it != _streams.end()) {
      st = it->second;
      _streams.erase(it);
    }
  }
  if (st) {
    std::lock_guard g(st->mu);
    st->alive = false;
  }
  if (st && connected()) {
    if (auto ib = _ib()) {
      try {
        tws::Client* c = ib.get();
        auto done = ib->call<bool>(_options.waits.unsubscribe, [this, c, st](const auto& reply) {
          cancel_stream_on_loop(*c, *st);
          reply->set(true);
        });
        if (!done) print_line("⚠️ IBKR unsubscribe_symbol " + t + " (cancel TWS) : timeout");
      } catch (const std::exception& e) {
        print_line("⚠️ IBKR unsubscribe_symbol " + t + " (cancel TWS) : " + e.what());
      }
    }
  }
  // Local state goes whatever the broker answered.
  _subs.release(t);
  _ts_buffer.discard(t);
  _l2_book.discard(t);
  print_line("📡 IBKR T&S + L2 annulé : " + t);
}

void IBKRManager::clear_streams() {
  std::unordered_map<std::string, std::shared_ptr<StreamState>> old;
  {
    std::lock_guard g(_stream_mu);
    old.swap(_streams);
  }
  for (auto& [t, st] : old) {
    std::lock_guard g(st->mu);
    st->alive = false;
  }
}

bool IBKRManager::_l2_active(const std::string& raw_ticker) const {
  auto t = clean_ticker(raw_ticker);
  if (!t) return false;
  std::lock_guard g(_stream_mu);
  auto it = _streams.find(*t);
  return it != _streams.end() && it->second->depth_on.load();
}

void IBKRManager::_ensure_subscribed_async(const std::string& raw_ticker) {
  if (!connected()) return;
  auto ticker = clean_ticker(raw_ticker);
  if (!ticker) return;
  const std::string t = *ticker;
  {
    std::lock_guard g(_stream_mu);
    if (_subs.contains(t) || _sub_pending.count(t)) return;
    _sub_pending.insert(t);
  }
  auto task = [this, t] {
    try {
      subscribe_symbol(t, true);
    } catch (...) {
    }
    std::lock_guard g(_stream_mu);
    _sub_pending.erase(t);
  };
  platform::Executor* ex = _options.background;
  if (!ex) ex = &platform::DaemonExecutor::shared();
  ex->post(std::move(task));
}

std::optional<L2Snapshot> IBKRManager::get_l2_snapshot(const std::string& raw_ticker) {
  if (!connected()) return std::nullopt;
  auto ticker = clean_ticker(raw_ticker);
  if (!ticker) return std::nullopt;
  _ensure_subscribed_async(*ticker);
  return _l2_book.snapshot(*ticker, "IBKR_L2_LIVE", *ticker);
}

std::optional<std::vector<TapeTrade>> IBKRManager::get_time_and_sales(const std::string& raw_ticker) {
  if (!connected()) return std::nullopt;
  auto ticker = clean_ticker(raw_ticker);
  if (!ticker) return std::nullopt;
  _ensure_subscribed_async(*ticker);
  auto prints = _ts_buffer.newest(*ticker, 50);
  if (prints.empty()) return std::nullopt;
  return prints;
}

}  // namespace zetrona::brokers
