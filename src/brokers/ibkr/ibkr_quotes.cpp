// Level-1 reads of the Interactive Brokers adapter: the quote of one US stock and its borrow data.
// Both resolve the stock contract (SMART, USD), stream its market data until a usable value
// arrives or the unit's limit passes, then cancel the stream. The quote is looked at every
// 0.1 s, so the ticks of one burst are read together: a quote whose bid and ask come first still
// carries the venue's own last and volume when they follow in the same burst.
#include "brokers/ibkr/ibkr_manager.hpp"

#include "brokers/ibkr/tws/ticks.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace zetrona::brokers {

using platform::print_line;
using platform::round_to;

namespace {

std::optional<double> r4(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return round_to(*v, 4);
}

bool positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

}  // namespace

// Tickers reach a broker request only when they look like one.
std::optional<std::string> clean_ticker(const std::string& raw) {
  std::string t = platform::to_upper_ascii(platform::trim(raw));
  if (t.empty() || t.size() > 12) return std::nullopt;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ' ')) return std::nullopt;
  return t;
}

std::optional<IBKRManager::Streamed> IBKRManager::stream_until(const std::shared_ptr<tws::Client>& ib,
                                                               const std::string& ticker,
                                                               const std::string& generic_ticks,
                                                               std::chrono::milliseconds limit,
                                                               std::chrono::milliseconds wait,
                                                               std::function<bool(const tws::Ticker&)> usable,
                                                               std::chrono::milliseconds poll) {
  const auto qualify = _options.waits.qualify;
  tws::Client* c0 = ib.get();
  return ib->call<Streamed>(wait, [ib = c0, ticker, generic_ticks, limit, qualify, usable, poll](const auto& reply) {
    auto resolved = std::make_shared<bool>(false);  // loop thread only
    const int cd = ib->req_contract_details(
        tws::Contract::stock(ticker),
        [ib, reply, resolved, generic_ticks, limit, usable, poll](std::vector<tws::ContractDetails> found,
                                                                  std::optional<tws::ApiError>) {
          if (*resolved) return;
          *resolved = true;
          if (reply->cancelled() || reply->done()) return;
          if (found.empty()) {
            reply->set(Streamed{false, {}});
            return;
          }
          tws::Contract c = found.front().contract;
          c.exchange = "SMART";
          const int md = ib->req_mkt_data(c, generic_ticks, false);
          reply->on_cancel([ib, md] { ib->cancel_mkt_data(md); });
          // Done as soon as the value is usable; the stream is then cancelled.
          auto look = [ib, reply, md, usable] {
            if (reply->done() || reply->cancelled()) return;
            auto t = ib->ticker(md);
            if (t && usable(*t)) {
              reply->set(Streamed{true, *t});
              ib->cancel_mkt_data(md);
            }
          };
          if (poll.count() > 0) {
            for (auto at = poll; at < limit; at += poll) ib->connection().post_after(at, look);
          } else {
            ib->route(md, [look](const tws::Message& m) {
              if (static_cast<tws::In>(m.id) != tws::In::error) look();
            });
          }
          // Otherwise whatever came within the limit is the answer.
          ib->connection().post_after(limit, [ib, reply, md] {
            if (auto t = ib->ticker(md)) reply->set(Streamed{true, *t});
            ib->cancel_mkt_data(md);
          });
        });
    reply->on_cancel([ib, cd] { ib->unroute(cd); });
    // Qualification still pending after its limit: the contract did not resolve.
    ib->connection().post_after(qualify, [ib, reply, cd, resolved] {
      if (*resolved) return;
      *resolved = true;
      ib->unroute(cd);
      reply->set(Streamed{false, {}});
    });
  });
}

Json IBKRManager::get_quote(const std::string& raw_ticker) {
  if (!connected()) return Json::object();
  auto ticker = clean_ticker(raw_ticker);
  if (!ticker) {
    print_line("⚠️ get_quote " + platform::make_valid_utf8(raw_ticker) + " : symbole invalide");
    return Json::object();
  }
  auto ib = _ib();
  if (!ib) return Json::object();
  try {
    auto got = stream_until(
        ib, *ticker, "233", _options.waits.quote_ticks, _options.waits.quote,
        [](const tws::Ticker& t) { return positive(t.last) || (positive(t.bid) && positive(t.ask)); },
        _options.waits.quote_poll);
    if (!got) {
      print_line("⚠️ get_quote " + *ticker + " : timeout");
      return Json::object();
    }
    if (!got->qualified) {
      print_line("  ⚠️ get_quote " + *ticker + " : contrat non qualifie");
      return Json::object();
    }
    const tws::Ticker& t = got->ticker;
    BrokerQuote q;
    q.bid = r4(t.bid);
    q.ask = r4(t.ask);
    q.last = r4(t.last);
    q.high = r4(t.high);
    q.low = r4(t.low);
    q.prev_close = r4(t.close);
    q.open = r4(t.open);
    // A volume below 0 or beyond any session's (9e15 shares) is unreadable: no volume, never a wrapped one.
    if (t.volume && std::isfinite(*t.volume) && *t.volume >= 0 && *t.volume < 9.0e15)
      q.volume = static_cast<long long>(*t.volume);
    q.feed_ts = t.updateTime;
    q.trade_ts = t.lastTradeTime;
    return q.to_json();
  } catch (const std::exception& e) {
    print_line("⚠️ get_quote " + *ticker + " : " + e.what());
    return Json::object();
  }
}

Json IBKRManager::get_short_availability(const std::string& raw_ticker) {
  if (!connected()) return Json::object();
  auto ticker = clean_ticker(raw_ticker);
  if (!ticker) {
    print_line("⚠️ get_short_availability " + platform::make_valid_utf8(raw_ticker) + " : symbole invalide");
    return Json::object();
  }
  auto ib = _ib();
  if (!ib) return Json::object();
  try {
    auto got = stream_until(ib, *ticker, "236", _options.waits.shortable_ticks, _options.waits.short_availability,
                            [](const tws::Ticker& t) { return t.shortableShares && std::isfinite(*t.shortableShares); });
    if (!got) {
      print_line("⚠️ get_short_availability " + *ticker + " : timeout");
      return Json::object();
    }
    if (!got->qualified) return Json::object();
    ShortAvailability s;
    s.shortable_shares = got->ticker.shortableShares;
    // TWS's tick 236 carries no borrow fee: the rate stays unknown.
    const Json out = s.to_json();
    print_line("📉 Short " + *ticker + " : shares=" +
               (s.shortable_shares ? platform::format_number(*s.shortable_shares) : std::string("N/D")) +
               " shortable=" + (got->ticker.shortable ? platform::format_number(*got->ticker.shortable) : std::string("N/D")) +
               " fee=N/D → hard_to_borrow=" + out["hard_to_borrow"].dump());
    return out;
  } catch (const std::exception& e) {
    print_line("⚠️ get_short_availability " + *ticker + " : " + e.what());
    return Json::object();
  }
}

}  // namespace zetrona::brokers
