#include "brokers/ibkr/ibkr_market_data.hpp"

#include "brokers/ibkr/ibkr_forex.hpp"
#include "platform/json.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cctype>
#include <cmath>
#include <set>

namespace zetrona::brokers {

namespace ibkr {

// The contract as resolved, keeping the request's routing when TWS leaves it blank.
tws::Contract resolved(const tws::Contract& asked, const tws::ContractDetails& d) {
  tws::Contract c = d.contract;
  if (c.exchange.empty()) c.exchange = asked.exchange;
  if (c.currency.empty()) c.currency = asked.currency;
  if (c.secType.empty()) c.secType = asked.secType;
  if (c.symbol.empty()) c.symbol = asked.symbol;
  return c;
}

tws::Contract contract_of(const PairContract& p) {
  tws::Contract c;
  c.symbol = p.symbol;
  c.secType = p.sec_type;
  c.exchange = p.exchange;
  c.currency = p.currency;
  return c;
}

std::optional<double> positive(std::optional<double> v) {
  if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}

}  // namespace ibkr

using ibkr::contract_of;
using ibkr::positive;
using ibkr::resolved;

namespace {

using platform::format_number;
using platform::print_line;

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string error_text(const tws::ApiError& e) { return "Erreur " + std::to_string(e.code) + " : " + e.message; }

std::string opt_text(std::optional<double> v) { return v ? format_number(*v) : std::string("N/D"); }

// Market data of one pair on the loop until bid and ask are both above 0, an error ends the
// request, or the deadline; `done` runs once with the last state (nullopt: the request failed).
struct PairWatch {
  int req = 0;
  bool finished = false;
  std::optional<tws::Ticker> ticker;
  std::optional<tws::ApiError> error;
};

void watch_pair(tws::Client& c, const tws::Contract& k, const std::string& generic, const std::shared_ptr<PairWatch>& w,
                std::function<void()> changed) {
  w->req = c.req_mkt_data(k, generic, false);
  // Replaces the client's own route so that an error of this request ends the wait too.
  c.route(w->req, [&c, w, changed](const tws::Message& m) {
    if (w->finished) return;
    if (static_cast<tws::In>(m.id) == tws::In::error) {
      const int code = m.i32("code");
      if (tws::is_warning_code(code)) return;
      w->error = tws::ApiError{w->req, code, platform::make_valid_utf8(m.s("message")), ""};
      w->finished = true;
      changed();
      return;
    }
    w->ticker = c.ticker(w->req);
    if (w->ticker && positive(w->ticker->bid) && positive(w->ticker->ask)) {
      w->finished = true;
      changed();
    }
  });
}

}  // namespace

std::vector<BrokerBar> to_broker_bars(const std::vector<tws::HistoricalBar>& bars) {
  std::vector<BrokerBar> out;
  out.reserve(bars.size());
  for (const auto& b : bars) {
    if (!b.open || !b.high || !b.low || !b.close) continue;
    BrokerBar x;
    std::string d = platform::trim(b.date);
    if (all_digits(d) && d.size() > 8) {
      const auto epoch = ibkr::epoch_text(d);
      if (!epoch) continue;  // a start no bar has: the bar is unreadable
      x.date = ibkr::eastern_bar_time(*epoch);
    } else {
      x.date = d;
    }
    x.open = *b.open;
    x.high = *b.high;
    x.low = *b.low;
    x.close = *b.close;
    if (b.volume && *b.volume >= 9.0e15) continue;  // shares no bar trades: unreadable (TWS's -1 is none)
    x.volume = (b.volume && *b.volume > 0) ? std::floor(*b.volume) : 0.0;
    out.push_back(std::move(x));
  }
  return out;
}

IbkrMarketData::IbkrMarketData(platform::Clock& clock, ClientFn client, QuoteFn quote, IbkrMarketWaits waits)
    : _clock(clock), _client(std::move(client)), _quote(std::move(quote)), _waits(waits) {}

std::optional<IbkrMarketData::Fetched> IbkrMarketData::fetch_stock_bars(const std::shared_ptr<tws::Client>& ib,
                                                                         const std::string& ticker,
                                                                         const tws::HistoryQuery& q,
                                                                         platform::Duration wait) {
  const auto qualify = _waits.qualify;
  return ib->call<Fetched>(wait, [ib = ib.get(), ticker, q, qualify](const std::shared_ptr<tws::Reply<Fetched>>& reply) {
    const auto asked = tws::Contract::stock(ticker);
    tws::qualify_contracts(*ib, {asked}, qualify, [ib, reply, asked, q](std::vector<std::optional<tws::ContractDetails>> f) {
      if (reply->cancelled()) return;
      if (f.empty() || !f[0]) {
        reply->set(Fetched{false, {}, std::nullopt});
        return;
      }
      const int req = tws::req_historical_data(*ib, resolved(asked, *f[0]), q,
                                               [reply](std::vector<tws::HistoricalBar> bars,
                                                       std::optional<tws::ApiError> err) {
                                                 reply->set(Fetched{true, std::move(bars), std::move(err)});
                                               });
      reply->on_cancel([ib, req] { tws::cancel_historical_data(*ib, req); });
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Bars

std::vector<BrokerBar> IbkrMarketData::get_bars(const std::string& ticker, const std::string& bar_size,
                                                const std::string& duration) {
  auto ib = _client();
  if (!ib) return {};
  if (auto hit = _bars_cache.lookup(ticker, bar_size, duration, _clock.epoch())) return *hit;
  tws::HistoryQuery q;
  q.duration = duration;
  q.bar_size = bar_size;
  q.what_to_show = "TRADES";
  q.use_rth = false;
  q.format_date = 2;
  auto got = fetch_stock_bars(ib, ticker, q, _waits.bars);
  std::string failure;
  if (!got) failure = "timeout " + std::to_string(_waits.bars.count() / 1000) + "s";
  else if (got->error) failure = error_text(*got->error);
  if (!failure.empty()) {
    print_line("⚠️ get_bars " + ticker + " (" + bar_size + "): " + failure);
    return {};
  }
  auto bars = got->qualified ? to_broker_bars(got->bars) : std::vector<BrokerBar>{};
  _bars_cache.store(ticker, bar_size, duration, bars, _clock.epoch());
  return bars;
}

HistoryAnswer IbkrMarketData::request_history(const tws::Contract& contract, const tws::HistoryQuery& query,
                                              platform::Duration timeout) {
  HistoryAnswer a;
  auto ib = _client();
  if (!ib) {
    a.error = "TWS non connecté";
    return a;
  }
  using R = std::pair<std::vector<tws::HistoricalBar>, std::optional<tws::ApiError>>;
  auto got = ib->call<R>(timeout, [ib = ib.get(), contract, query](const std::shared_ptr<tws::Reply<R>>& reply) {
    const int req = tws::req_historical_data(*ib, contract, query,
                                             [reply](std::vector<tws::HistoricalBar> b, std::optional<tws::ApiError> e) {
                                               reply->set(R{std::move(b), std::move(e)});
                                             });
    reply->on_cancel([ib, req] { tws::cancel_historical_data(*ib, req); });
  });
  if (!got) {
    a.timeout = true;
    a.error = "Timeout historique " + contract.symbol;
    return a;
  }
  if (got->second) {
    a.error_code = got->second->code;
    a.error = error_text(*got->second);
    return a;
  }
  a.ok = true;
  a.bars = to_broker_bars(got->first);
  return a;
}

// ---------------------------------------------------------------------------------------------
// Volume profile

Json IbkrMarketData::get_volume_profile(const std::string& ticker) {
  auto ib = _client();
  if (!ib) return Json::object();
  if (auto hit = _vp_cache.lookup(ticker, _clock.epoch())) return hit->to_json();

  struct Both {
    bool qualified = false;
    std::vector<tws::HistoricalBar> five, daily;
    std::optional<tws::ApiError> five_error, daily_error;
    int pending = 2;
  };
  const auto qualify = _waits.qualify;
  auto got = ib->call<Both>(_waits.volume_profile, [ib = ib.get(), ticker, qualify](const std::shared_ptr<tws::Reply<Both>>& reply) {
    const auto asked = tws::Contract::stock(ticker);
    tws::qualify_contracts(*ib, {asked}, qualify, [ib, reply, asked](std::vector<std::optional<tws::ContractDetails>> f) {
      if (reply->cancelled()) return;
      if (f.empty() || !f[0]) {
        reply->set(Both{});
        return;
      }
      auto acc = std::make_shared<Both>();
      acc->qualified = true;
      const auto k = resolved(asked, *f[0]);
      tws::HistoryQuery five{"", "1 D", "5 mins", "TRADES", false, 2};
      tws::HistoryQuery daily{"", "30 D", "1 day", "TRADES", true, 2};
      const int r1 = tws::req_historical_data(*ib, k, five, [reply, acc](auto bars, auto err) {
        acc->five = std::move(bars);
        acc->five_error = std::move(err);
        if (--acc->pending == 0) reply->set(*acc);
      });
      const int r2 = tws::req_historical_data(*ib, k, daily, [reply, acc](auto bars, auto err) {
        acc->daily = std::move(bars);
        acc->daily_error = std::move(err);
        if (--acc->pending == 0) reply->set(*acc);
      });
      reply->on_cancel([ib, r1, r2] {
        tws::cancel_historical_data(*ib, r1);
        tws::cancel_historical_data(*ib, r2);
      });
    });
  });
  if (!got) {
    print_line("⚠️ get_volume_profile " + ticker + ": timeout " + std::to_string(_waits.volume_profile.count() / 1000) +
               "s");
    return Json::object();
  }
  if (!got->qualified) return Json::object();
  ibkr::ProfileInput in;
  in.five_min = to_broker_bars(got->five);
  in.daily = to_broker_bars(got->daily);
  if (in.five_min.empty() && in.daily.empty()) {
    if (got->five_error) print_line("⚠️ get_volume_profile " + ticker + ": " + error_text(*got->five_error));
    return Json::object();
  }
  bool bar_price = false;
  for (const auto& b : in.five_min)
    if (std::isfinite(b.close) && b.close > 0) bar_price = true;
  if (!bar_price && _quote) {
    // The quote is asked from this caller's thread, never from the loop.
    Json q = _quote(ticker);
    in.quote_last = platform::get_number(q, "last");
    in.quote_ask = platform::get_number(q, "ask");
  }
  in.today = ibkr::today_for_bars(_clock.now());
  in.now = _clock.epoch();
  auto vp = ibkr::build_volume_profile(in);
  if (!vp) return Json::object();
  if (ibkr::profile_cacheable(*vp)) _vp_cache.store(ticker, *vp);
  return vp->to_json();
}

// ---------------------------------------------------------------------------------------------
// Top gainers and market pulse

Json IbkrMarketData::get_top_gainers(int limit) {
  auto ib = _client();
  if (!ib) return Json::array();
  std::set<std::string> taken;
  std::vector<GainerRow> gainers, surging;
  for (const auto& scan : ibkr::gainer_scans()) {
    print_line(std::string("🔍 Scanner TWS locationCode=") + scan.location + " scanCode=" + scan.code);
    tws::ScanQuery q;
    q.location = scan.location;
    q.scan_code = scan.code;
    q.above_price = scan.price_above;
    q.below_price = scan.price_below;
    using R = std::pair<std::vector<tws::ScanRow>, std::optional<tws::ApiError>>;
    auto got = ib->call<R>(_waits.scanner, [ib = ib.get(), q](const std::shared_ptr<tws::Reply<R>>& reply) {
      const int req = tws::req_scanner_snapshot(*ib, q, [reply](std::vector<tws::ScanRow> rows, auto err) {
        reply->set(R{std::move(rows), std::move(err)});
      });
      reply->on_cancel([ib, req] { tws::cancel_scanner_subscription(*ib, req); });
    });
    const std::string where = std::string(scan.location) + "/" + scan.code;
    if (!got) {
      print_line("⚠️ get_top_gainers (" + where + ") : timeout " + std::to_string(_waits.scanner.count() / 1000) + "s");
      continue;
    }
    if (got->second) {
      print_line("⚠️ get_top_gainers (" + where + ") : " + error_text(*got->second));
      continue;
    }
    print_line("  → " + std::to_string(got->first.size()) + " résultats bruts");
    std::vector<ibkr::ScanHit> hits;
    for (const auto& r : got->first) {
      const auto& k = r.contract;
      hits.push_back({k.symbol, k.primaryExchange.empty() ? k.exchange : k.primaryExchange, r.rank});
    }
    auto& out = std::string(scan.code) == ibkr::SCAN_GAINERS ? gainers : surging;
    const int added = ibkr::take_scan_hits(hits, scan, taken, out);
    print_line("  ✅ " + std::to_string(added) + " tickers retenus (" + scan.code + ")");
  }

  if (gainers.empty() && surging.empty()) {
    print_line("⚠️ Aucun gainer disponible (marché fermé ou hors horaire)");
    const auto eastern = _clock.eastern();
    if (ibkr::outside_scanner_hours(eastern)) return Json::array({market_closed_row(eastern)});
    return Json::array();
  }

  auto rows = ibkr::merge_gainers(gainers, surging, limit);
  {
    std::string names;
    int g = 0, s = 0;
    for (const auto& r : rows) {
      names += (names.empty() ? "" : ", ") + r.ticker;
      (r.source == ibkr::SCAN_GAINERS ? g : s)++;
    }
    print_line("📊 Gainers fusionnés : " + names + " (" + std::to_string(g) + " installés, " + std::to_string(s) +
               " naissants)");
  }

  // Over-the-counter filter on the primary exchange of the resolved contracts.
  {
    std::vector<tws::Contract> ks;
    for (const auto& r : rows) ks.push_back(tws::Contract::stock(r.ticker));
    using R = std::vector<std::optional<tws::ContractDetails>>;
    const auto qualify = _waits.qualify;
    auto got = ib->call<R>(_waits.otc_check, [ib = ib.get(), ks, qualify](const std::shared_ptr<tws::Reply<R>>& reply) {
      tws::qualify_contracts(*ib, ks, qualify, [reply](R found) { reply->set(std::move(found)); });
    });
    if (!got) {
      print_line("⚠️ qualifyContracts OTC filter: timeout " + std::to_string(_waits.otc_check.count() / 1000) + "s");
    } else {
      std::vector<GainerRow> kept;
      for (size_t i = 0; i < rows.size(); ++i) {
        const auto& d = i < got->size() ? (*got)[i] : std::nullopt;
        if (d && ibkr::is_excluded_exchange(d->contract.primaryExchange)) {
          print_line("⛔ OTC exclu: " + rows[i].ticker + " (primaryExch=" + d->contract.primaryExchange + ")");
          continue;
        }
        if (d && !d->contract.primaryExchange.empty())
          rows[i].exchange = platform::to_upper_ascii(d->contract.primaryExchange);
        kept.push_back(rows[i]);
      }
      rows = std::move(kept);
      print_line("✅ Après filtre OTC : " + std::to_string(rows.size()) + " tickers propres");
    }
  }

  // Enrichment with the volume profiles, held to its budget.
  const double started = _clock.steady_seconds();
  for (auto& r : rows) {
    if (_clock.steady_seconds() - started >= _waits.enrich_budget_s) {
      r.volume = r.avg_volume = 0;
      r.relvol = r.change_pct = r.price = 0.0;
      continue;
    }
    Json vp = get_volume_profile(r.ticker);
    if (platform::int_or(vp, "cum_volume", 0) > 0) {
      r.volume = platform::int_or(vp, "cum_volume", 0);
      r.avg_volume = platform::int_or(vp, "avg_vol_30d", 0);
      r.relvol = platform::num_or(vp, "relvol", 0.0);
      r.change_pct = platform::num_or(vp, "change_pct", 0.0);
      r.price = platform::num_or(vp, "price", 0.0);
      print_line("  📈 " + r.ticker + " vol=" + std::to_string(r.volume) + " avg=" + std::to_string(r.avg_volume) +
                 " relvol=" + format_number(r.relvol) + " chg=" + format_number(r.change_pct) + "% px=" +
                 format_number(r.price));
    } else {
      r.volume = r.avg_volume = 0;
      r.relvol = r.change_pct = r.price = 0.0;
    }
  }

  auto dropped = ibkr::drop_falling_surging(rows);
  if (!dropped.empty()) {
    std::string names;
    for (const auto& t : dropped) names += (names.empty() ? "" : ", ") + t;
    print_line("  🚫 Naissants ecartes (variation <= 0, long-only) : " + names);
  }

  _pulse.update(rows, _clock.epoch());
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

Json IbkrMarketData::market_pulse() const {
  auto p = _pulse.last();
  return p ? p->to_json() : Json(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Forex

Json IbkrMarketData::get_forex_quote(const std::string& given) {
  const std::string pair = ibkr::normalize_pair(given);
  if (!is_forex_pair(pair)) return forex_pair_invalid(given);
  auto ib = _client();
  if (!ib) return Json::object();
  const double pip = ibkr::pip_size(pair);
  const auto k = contract_of(ibkr::pair_contract(pair));

  struct Out {
    bool qualified = false;
    std::optional<tws::Ticker> ticker;
    std::optional<tws::ApiError> md_error;
    std::vector<tws::HistoricalBar> hourly;
    std::optional<tws::ApiError> atr_error;
  };
  const auto qualify = _waits.qualify;
  const auto ticks = _waits.quote_ticks;
  auto got = ib->call<Out>(_waits.forex_quote, [ib = ib.get(), k, qualify, ticks](const std::shared_ptr<tws::Reply<Out>>& reply) {
    tws::qualify_contracts(*ib, {k}, qualify, [ib, reply, k, ticks](std::vector<std::optional<tws::ContractDetails>> f) {
      if (reply->cancelled()) return;
      if (f.empty() || !f[0]) {
        reply->set(Out{});
        return;
      }
      const auto rk = resolved(k, *f[0]);
      auto w = std::make_shared<PairWatch>();
      auto after_quote = [ib, reply, w, rk] {
        auto out = std::make_shared<Out>();
        out->qualified = true;
        out->ticker = ib->ticker(w->req);
        ib->cancel_mkt_data(w->req);
        out->md_error = w->error;
        tws::HistoryQuery q{"", "1 D", "1 hour", "MIDPOINT", false, 2};
        const int req = tws::req_historical_data(*ib, rk, q, [reply, out](auto bars, auto err) {
          out->hourly = std::move(bars);
          out->atr_error = std::move(err);
          reply->set(*out);
        });
        reply->on_cancel([ib, req] { tws::cancel_historical_data(*ib, req); });
      };
      auto once = std::make_shared<bool>(false);
      auto finish = [once, after_quote] {
        if (*once) return;
        *once = true;
        after_quote();
      };
      watch_pair(*ib, rk, "233", w, finish);
      reply->on_cancel([ib, w] { ib->cancel_mkt_data(w->req); });
      ib->connection().post_after(ticks, [w, finish] {
        w->finished = true;
        finish();
      });
    });
  });
  if (!got) {
    print_line("⚠️ get_forex_quote " + pair + " : timeout " + std::to_string(_waits.forex_quote.count() / 1000) + "s");
    return Json::object();
  }
  if (!got->qualified) {
    print_line("⚠️ get_forex_quote " + pair + " : contrat introuvable");
    return Json::object();
  }
  ForexQuote fq;
  fq.pair = pair;
  if (got->ticker) {
    fq.bid = positive(got->ticker->bid);
    fq.ask = positive(got->ticker->ask);
    fq.last = positive(got->ticker->last);
    fq.high_24h = positive(got->ticker->high);
    fq.low_24h = positive(got->ticker->low);
  }
  fq.spread_pips = ibkr::spread_pips(fq.bid, fq.ask, pip);
  if (got->atr_error) {
    print_line("  ⚠️ ATR H1 " + pair + " : " + error_text(*got->atr_error));
  } else {
    fq.atr_h1_pips = ibkr::mean_range_pips(to_broker_bars(got->hourly), pip);
  }
  print_line("  📡 Forex " + pair + " bid=" + opt_text(fq.bid) + " ask=" + opt_text(fq.ask) +
             " spread=" + opt_text(fq.spread_pips) + " pips ATR H1=" + opt_text(fq.atr_h1_pips) + " pips");
  return fq.to_json();
}

Json IbkrMarketData::get_forex_board(const std::optional<std::vector<std::string>>& asked) {
  std::vector<std::string> pairs;
  for (const auto& p : asked ? *asked : ibkr::default_board_pairs()) {
    auto n = ibkr::normalize_pair(p);
    if (is_forex_pair(n)) pairs.push_back(n);
  }
  if (pairs.empty()) return Json::array();
  auto ib = _client();
  if (!ib) return Json::array();

  struct Seen {
    std::optional<tws::Ticker> ticker;  // nullopt: no market data for the pair
    std::string error;
  };
  using R = std::vector<Seen>;
  std::vector<tws::Contract> ks;
  for (const auto& p : pairs) ks.push_back(contract_of(ibkr::pair_contract(p)));
  const auto qualify = _waits.board_qualify;
  const auto ticks = _waits.quote_ticks;
  auto got = ib->call<R>(_waits.forex_board, [ib = ib.get(), ks, qualify, ticks](const std::shared_ptr<tws::Reply<R>>& reply) {
    tws::qualify_contracts(*ib, ks, qualify, [ib, reply, ks, ticks](std::vector<std::optional<tws::ContractDetails>> f) {
      if (reply->cancelled()) return;
      auto watches = std::make_shared<std::vector<std::shared_ptr<PairWatch>>>(ks.size());
      auto sent = std::make_shared<bool>(false);
      auto finish = [ib, reply, watches, sent] {
        if (*sent) return;
        *sent = true;
        R out(watches->size());
        for (size_t i = 0; i < watches->size(); ++i) {
          const auto& w = (*watches)[i];
          if (!w) {
            out[i].error = "contrat non résolu";
            continue;
          }
          if (w->error) out[i].error = error_text(*w->error);
          else out[i].ticker = ib->ticker(w->req);
          ib->cancel_mkt_data(w->req);
        }
        reply->set(std::move(out));
      };
      auto check = [watches, finish] {
        for (const auto& w : *watches)
          if (w && !w->finished) return;
        finish();
      };
      for (size_t i = 0; i < ks.size(); ++i) {
        if (i >= f.size() || !f[i]) continue;
        (*watches)[i] = std::make_shared<PairWatch>();
        watch_pair(*ib, resolved(ks[i], *f[i]), "", (*watches)[i], check);
      }
      reply->on_cancel([ib, watches] {
        for (const auto& w : *watches)
          if (w) ib->cancel_mkt_data(w->req);
      });
      check();
      ib->connection().post_after(ticks, finish);
    });
  });
  if (!got) {
    print_line("⚠️ get_forex_board : timeout " + std::to_string(_waits.forex_board.count() / 1000) + "s");
    return Json::array();
  }
  Json rows = Json::array();
  int priced = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Seen& s = (*got)[i];
    if (!s.error.empty()) print_line("  ⚠️ board forex — sub " + pairs[i] + " : " + s.error);
    ForexBoardRow row;
    if (s.ticker) {
      const auto& t = *s.ticker;
      row = ibkr::forex_board_row(pairs[i], t.bid, t.ask, t.last, t.close);
    } else {
      row = ibkr::forex_board_row(pairs[i], std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }
    Json j = row.to_json();
    if (!j["price"].is_null()) ++priced;
    rows.push_back(std::move(j));
  }
  print_line("  📡 Board forex — " + std::to_string(priced) + "/" + std::to_string(rows.size()) +
             " paires avec données");
  return rows;
}

}  // namespace zetrona::brokers
