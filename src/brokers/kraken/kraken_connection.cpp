// Connection, the socket's supervisor and callbacks, and the re-subscription at each open.
#include "brokers/kraken/kraken_manager.hpp"

#include "core/cache.hpp"
#include "platform/paths.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

#include <filesystem>

namespace zetrona::brokers {

using platform::print_line;
using platform::seconds;
namespace kr = kraken;

KrakenManager::KrakenManager(platform::Clock& clock, Options options)
    : _clock(clock),
      _opt(std::move(options)),
      _rest(clock, kr::RestClient::Options{_opt.rest_base, _opt.public_timeout, _opt.private_timeout,
                                           _opt.public_min_interval}),
      _ledger(clock, _opt.ledger_path),
      _stop(clock),
      _backoff(_opt.backoff_start, _opt.backoff_max),
      _feed({_opt.ws_public, _opt.ws, "kraken-ws-pub", std::chrono::seconds(2)}, _connected, _gen, _backoff, _stop),
      _pairs(std::make_shared<const kr::PairTable>()) {}

KrakenManager::~KrakenManager() {
  std::lock_guard g(_conn_mu);
  disconnect_locked();
}

std::string KrakenManager::status_label() const {
  // No character of the key is ever shown.
  return connected() ? "🟢 Kraken Spot" : "🔴 Kraken non connecté";
}

std::pair<bool, std::string> KrakenManager::connect(const Json& settings) {
  return connect(platform::str_or(settings, "api_key", ""), platform::str_or(settings, "secret_key", ""));
}

std::pair<bool, std::string> KrakenManager::connect(const std::string& api_key, const std::string& secret_key) {
  const std::string key = platform::trim(api_key), secret = platform::trim(secret_key);
  if (key.empty() || secret.empty()) return {false, "Clé API et secret requis"};
  std::lock_guard g(_conn_mu);
  if (_connected || socket() || _ws_pub_thread.joinable()) disconnect_locked();
  _rest.set_credentials(key, secret);
  try {
    Json answer = _rest.rest_private("/private/Balance");
    if (kr::refused(answer)) return {false, "Clés invalides : " + kr::joined_errors(answer)};
  } catch (const std::exception& e) {
    return {false, std::string("Connexion REST échouée : ") + e.what()};
  }
  try {
    _load_pairs(true);
  } catch (const std::exception& e) {
    return {false, std::string("Chargement AssetPairs échoué : ") + e.what()};
  }
  const size_t n = pairs()->pairs.size();
  if (n == 0) return {false, "AssetPairs vide — impossible de valider la précision des ordres"};
  _connected = true;
  if (_ledger.path().empty()) {
    const std::filesystem::path dir =
        core::is_frozen() ? platform::executable_dir() : std::filesystem::current_path();
    _ledger.set_path(dir / kr::Ledger::FILE_NAME);
  }
  _ledger.load();
  const long long gen = ++_gen;
  _stop.clear();
  _ws_pub_thread = std::thread([this, gen] {
    platform::set_thread_name("kraken-ws");
    supervise(gen);
  });
  print_line("✅ Kraken Spot connecté — " + std::to_string(n) + " paires /USD · tier:" + data_tier());
  return {true, "Connecté (spot, LONG ONLY)"};
}

std::string KrakenManager::disconnect() {
  std::lock_guard g(_conn_mu);
  disconnect_locked();
  print_line("🔌 Kraken Spot déconnecté");
  return "Déconnecté";
}

void KrakenManager::disconnect_locked() {
  const bool was_connected = _connected.exchange(false);
  ++_gen;
  _stop.set();
  if (auto ws = socket()) ws->close(1000, "");
  if (_ws_pub_thread.joinable()) _ws_pub_thread.join();
  _feed.clear();
  _ready = false;
  // Only a ledger that was loaded is written back: an adapter that never connected must not
  // write its empty map over the trader's file.
  if (was_connected) _ledger.save();
  std::lock_guard g(_lock);
  _l2_book.clear();
  _book_resync.clear();
  _book_retry.clear();
  note_book_retry_next();
  _ticker_cache.clear();
  _subscribed.clear();
  _desired.clear();
  _ts_buffer.clear();
}

double KrakenManager::_ws_backoff_s() const { return _backoff.current(); }

// The one loop of a connection (see `WsFeed`), re-subscribing at each open.
void KrakenManager::supervise(long long gen) {
  _feed.run(
      gen, [this, gen](std::shared_ptr<std::atomic<bool>> opened) { return callbacks(gen, std::move(opened)); },
      [this, gen](const std::shared_ptr<platform::WsClient>& ws) { resubscribe(gen, ws); });
}

platform::WsCallbacks KrakenManager::callbacks(long long gen, std::shared_ptr<std::atomic<bool>> opened) {
  platform::WsCallbacks cb;
  cb.on_open = [this, gen, opened] {
    if (_gen != gen) return;
    on_open();
    opened->store(true);
  };
  cb.on_message = [this](const std::string& text) { _on_message(text, _clock.epoch()); };
  cb.on_error = [](const std::string& error) { print_line("⚠️ Kraken WS error : " + error); };
  cb.on_close = [this, gen](int code, const std::string& reason) {
    print_line("🔌 Kraken WS fermé : " + std::to_string(code) + " " + reason);
    if (_gen == gen) on_close(code, reason);
  };
  return cb;
}

void KrakenManager::on_open() {
  print_line("🔗 Kraken WS v2 connecté");
  _backoff.reset();
  {
    std::lock_guard g(_lock);
    ++_open_epoch;
    _subscribed.clear();
  }
  _ready = true;
}

void KrakenManager::on_close(int, const std::string&) {
  _ready = false;
  std::lock_guard g(_lock);
  _subscribed.clear();
  _book_resync.clear();
  // The next open asks every book again; a book that kept failing keeps its count.
  for (auto& [sym, r] : _book_retry) r.due = -1;
  note_book_retry_next();
  _l2_book.clear();  // trade buffers stay; tickers stay but are not served until fresh ones come
}

// Every desired symbol again under `_sub_lock`, 0.25 s apart: a subscribe call made meanwhile
// waits, then finds its symbol subscribed and sends nothing.
void KrakenManager::resubscribe(long long gen, const std::shared_ptr<platform::WsClient>& ws) {
  std::lock_guard s(_sub_lock);
  std::vector<std::string> symbols;
  {
    std::lock_guard g(_lock);
    symbols.assign(_desired.begin(), _desired.end());
  }
  for (const auto& sym : symbols) {
    if (_gen != gen || !ws->is_open()) return;
    {
      std::lock_guard g(_lock);
      if (_subscribed.count(sym) || !_desired.count(sym)) continue;
      _subscribed.insert(sym);  // before the sends: the snapshot may come back at once
    }
    std::string error;
    for (const auto& m : kr::symbol_messages("subscribe", sym)) {
      auto r = ws->send(m);
      if (!r) {
        error = r.error;
        break;
      }
    }
    if (error.empty()) {
      print_line("📡 Kraken re-subscribed : " + sym);
    } else {
      {
        std::lock_guard g(_lock);
        _subscribed.erase(sym);
      }
      print_line("⚠️ Kraken re-subscribe " + sym + " : " + error);
    }
    if (_stop.wait(seconds(_opt.resubscribe_gap))) return;
  }
}

KrakenManager& _kraken() {
  static KrakenManager* instance = new KrakenManager();
  return *instance;
}

}  // namespace zetrona::brokers
