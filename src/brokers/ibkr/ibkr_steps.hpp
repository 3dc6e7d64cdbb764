// A broker operation of the stock adapter as a sequence of steps under one overall wait. Every
// step runs on the client's loop; the pauses between steps (letting TWS register an order, a
// fill, a cancellation) are taken on the caller's thread through the injected clock, so a unit
// never blocks the loop. When the operation's wait runs out the current step is cancelled on the
// loop and `StepTimeout` is thrown: nothing after it is sent.
#pragma once

#include "brokers/ibkr/tws/client.hpp"
#include "brokers/ibkr/tws/orders.hpp"
#include "platform/clock.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zetrona::brokers::ibkr {

struct StepTimeout : std::runtime_error {
  StepTimeout() : std::runtime_error("timeout") {}
};

// TWS reported the ticker's position with an amount that does not read: what is held is unknown,
// and nothing is sized on it.
struct UnreadablePosition : std::runtime_error {
  explicit UnreadablePosition(const std::string& ticker)
      : std::runtime_error("position " + ticker + " illisible chez TWS — quantité inconnue, rien n'est envoyé") {}
};

class Steps {
 public:
  Steps(platform::Clock& clock, std::shared_ptr<tws::Client> ib, platform::Duration budget)
      : _clock(clock), _ib(std::move(ib)), _deadline(clock.steady_now() + budget) {}

  tws::Client& client() { return *_ib; }
  platform::Duration left() const { return _deadline - _clock.steady_now(); }

  // Runs `work` on the loop and waits for its answer within the time left (and `cap`, when
  // given: an answer missing by then is nullopt, not a time-out of the operation).
  template <class T>
  std::optional<T> call(std::function<void(tws::Client&, const std::shared_ptr<tws::Reply<T>>&)> work,
                        std::optional<platform::Duration> cap = std::nullopt) {
    const auto remaining = left();
    if (remaining <= platform::Duration::zero()) throw StepTimeout();
    const bool capped = cap && *cap < remaining;
    tws::Client* c = _ib.get();
    auto v = _ib->call<T>(capped ? *cap : remaining,
                          [c, work = std::move(work)](const std::shared_ptr<tws::Reply<T>>& r) { work(*c, r); });
    if (!v && !capped) throw StepTimeout();
    return v;
  }

  // A pause between steps; the operation times out when its wait would end during it.
  void sleep(platform::Duration d) {
    if (left() <= d) {
      _clock.sleep_for(std::max(left(), platform::Duration::zero()));
      throw StepTimeout();
    }
    _clock.sleep_for(d);
  }

 private:
  platform::Clock& _clock;
  std::shared_ptr<tws::Client> _ib;
  platform::SteadyTime _deadline;
};

// Loop-side building blocks shared by the stock operations.

// The stock contract (SMART, USD) as TWS qualifies it; nullopt when none within `limit`.
std::optional<tws::Contract> qualify_stock(Steps& steps, const std::string& ticker, platform::Duration limit);
// Every position as TWS reports it now (asked afresh).
std::vector<tws::Position> fresh_positions(Steps& steps);
// A one-off market-data snapshot of `contract`, whatever arrived within `limit`.
tws::Ticker market_snapshot(Steps& steps, const tws::Contract& contract, platform::Duration limit);

// "2 ordre(s) d'une autre connexion TWS encore actif(s) … — ids 7 (client 1), …": the working
// orders of a symbol that only another API client can cancel.
std::string foreign_orders_note(const std::vector<tws::TrackedOrder>& foreign);

// Waits (at most `cap`, polling on the loop) until every order of `ids` satisfies `ready`; an
// order TWS never mentioned counts as ready only when `ready` says so for the empty record.
void await_orders(Steps& steps, tws::OrderTracker& orders, const std::vector<long long>& ids,
                  std::function<bool(const tws::TrackedOrder&)> ready, platform::Duration cap);

}  // namespace zetrona::brokers::ibkr
