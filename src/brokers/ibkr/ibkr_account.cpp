// Account reads of the Interactive Brokers adapter: the account summary and the buying power
// with its 45 s cache.
#include "brokers/ibkr/ibkr_manager.hpp"

#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

namespace zetrona::brokers {

using platform::print_line;

namespace {
constexpr const char* SUMMARY_TAGS[] = {"BuyingPower", "AvailableFunds", "NetLiquidation", "TotalCashValue"};
constexpr double BP_CACHE_SECONDS = 45.0;

bool wanted(const std::string& tag) {
  for (const char* t : SUMMARY_TAGS)
    if (tag == t) return true;
  return false;
}

Json value_of(const std::string& text) {
  if (auto n = platform::parse_number(text)) return *n;
  return platform::make_valid_utf8(text);
}
}  // namespace

Json IBKRManager::get_account_summary() {
  if (!connected()) return Json::object();
  auto ib = _ib();
  if (!ib) return Json::object();

  using Items = std::pair<std::vector<tws::AccountValue>, std::optional<tws::ApiError>>;
  std::string tags;
  for (const char* t : SUMMARY_TAGS) tags += (tags.empty() ? "" : ",") + std::string(t);
  auto got = ib->call<Items>(_options.waits.account_summary, [ib = ib.get(), tags](const auto& reply) {
    const int req = ib->req_account_summary(tags, [reply](std::vector<tws::AccountValue> v, std::optional<tws::ApiError> e) {
      reply->set(Items{std::move(v), std::move(e)});
    });
    reply->on_cancel([ib, req] { ib->unroute(req); });
  });
  if (got && !got->second) {
    Json out = Json::object();
    // A later account's value replaces an earlier one.
    for (const auto& v : got->first)
      if (wanted(v.key)) out[v.key] = value_of(v.value);
    if (!out.empty()) {
      print_line("💰 Account summary (reqAccountSummaryAsync) : " + platform::dump_compact(out));
      return out;
    }
  } else {
    const std::string why = !got ? std::string("timeout") : "erreur " + std::to_string(got->second->code) + " : " + got->second->message;
    print_line("⚠️ get_account_summary reqAccountSummaryAsync : " + why);
  }

  // Fallback: the account values TWS pushed through the account updates.
  try {
    const auto cached = ib->account_values();
    Json usd = Json::object();
    for (const auto& v : cached)
      if (wanted(v.key) && v.currency == "USD") usd[v.key] = value_of(v.value);
    if (!usd.empty()) {
      print_line("💰 Account summary (accountValues cache) : " + platform::dump_compact(usd));
      return usd;
    }
    Json any = Json::object();
    for (const auto& v : cached)
      if (wanted(v.key) && !any.contains(v.key)) any[v.key] = value_of(v.value);
    if (!any.empty()) {
      print_line("💰 Account summary (accountValues no-currency) : " + platform::dump_compact(any));
      return any;
    }
  } catch (const std::exception& e) {
    print_line(std::string("⚠️ get_account_summary accountValues fallback : ") + e.what());
  }
  print_line("⚠️ get_account_summary — aucune donnée disponible");
  return Json::object();
}

std::optional<double> IBKRManager::get_buying_power() {
  const double now = _clock.epoch();
  {
    std::lock_guard g(_bp_mu);
    if (_bp_cache && now - _bp_cache->first < BP_CACHE_SECONDS) return _bp_cache->second;
  }
  const Json summary = get_account_summary();
  std::optional<double> bp = platform::get_number(summary, "BuyingPower");
  if (!bp || *bp == 0.0) {
    auto funds = platform::get_number(summary, "AvailableFunds");
    if (funds) bp = funds;
  }
  if (bp) {
    std::lock_guard g(_bp_mu);
    _bp_cache = std::make_pair(_clock.epoch(), *bp);
  }
  return bp;
}

}  // namespace zetrona::brokers
