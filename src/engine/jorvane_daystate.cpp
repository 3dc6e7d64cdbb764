// The engine's day state seen from the engine: AI accounting, restricted tickers for the attached
// broker and the daily watchlist. The work is done by `DailyLimits`, `RestrictedList` and
// `DailyWatchlist`; these members add the broker and tolerate a satellite that could not be built.
#include "engine/jorvane.hpp"

#include "platform/text.hpp"

namespace zetrona::engine {

void JorvaneManager::_account_tokens(const Json& token_stats, const std::string& context, const std::string& kind) {
  _limits.account_tokens(token_stats, context, kind);
}

std::set<std::string> JorvaneManager::_restricted_tickers() {
  auto* b = broker();
  return _restricted.tickers(b ? b->name() : std::string());
}

void JorvaneManager::_restricted_add(const std::string& ticker, const std::string& reason) {
  auto* b = broker();
  _restricted.add(b ? b->name() : std::string(), ticker, reason);
}

void JorvaneManager::_add_to_watchlist(const std::string& ticker, const std::string& reason, double score,
                                       double prev_high, const std::string& catalyst, double min_relvol) {
  if (_daily_watchlist) _daily_watchlist->add(ticker, reason, score, prev_high, catalyst, min_relvol);
}

Json JorvaneManager::get_watchlist() { return _daily_watchlist ? _daily_watchlist->get_watchlist() : Json::array(); }

int JorvaneManager::_watchlist_purge_notrade(const Json& ranked) {
  return _daily_watchlist ? _daily_watchlist->purge_notrade(ranked) : 0;
}

Json JorvaneManager::remove_from_watchlist(const std::string& ticker) {
  if (_daily_watchlist) return _daily_watchlist->remove_from_watchlist(ticker);
  return Json{{"ok", false}, {"message", platform::to_upper_ascii(platform::trim(ticker)) + " pas dans la watchlist"}};
}

Json JorvaneManager::clear_watchlist() {
  return _daily_watchlist ? _daily_watchlist->clear_watchlist() : Json{{"ok", true}};
}

}  // namespace zetrona::engine
