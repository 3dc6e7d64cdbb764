// Connection lifecycle of the Interactive Brokers adapter: connect, disconnect, the connection and
// data-tier properties, and the market-data type TWS actually grants.
#include "brokers/ibkr/ibkr_manager.hpp"

#include "brokers/ibkr/ibkr_forex.hpp"

#include "core/config_manager.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

namespace zetrona::brokers {

using platform::print_line;

IBKRManager::IBKRManager(platform::Clock& clock, Options options)
    : _clock(clock),
      _options(std::move(options)),
      _md(
          clock, [this] { return connected() ? _ib() : nullptr; },
          [this](const std::string& ticker) { return get_quote(ticker); }, _options.market) {}

IBKRManager::~IBKRManager() {
  std::shared_ptr<tws::Client> ib;
  {
    std::lock_guard g(_state_mu);
    ib = std::move(_client);
  }
  if (ib) ib->stop();
}

IBKRManager& _ibkr() {
  static auto* instance = new IBKRManager();
  return *instance;
}

std::shared_ptr<tws::Client> IBKRManager::_ib() const {
  std::lock_guard g(_state_mu);
  return _client;
}
std::string IBKRManager::_host() const {
  std::lock_guard g(_state_mu);
  return _host_v;
}
int IBKRManager::_port() const {
  std::lock_guard g(_state_mu);
  return _port_v;
}

std::optional<std::pair<std::string, int>> IBKRManager::last_connection() const {
  std::lock_guard g(_state_mu);
  if (!_has_last) return std::nullopt;
  return std::make_pair(_host_v, _port_v);
}

bool IBKRManager::connected() const {
  if (!_connected.load()) return false;
  auto ib = _ib();
  try {
    return ib && ib->loop_running() && ib->is_connected();
  } catch (...) {
    return false;
  }
}

std::string IBKRManager::status_label() const {
  if (connected()) return "🟢 TWS Paper (" + _host() + ":" + std::to_string(_port()) + ")";
  return "🔴 Non connecté";
}

std::string IBKRManager::data_tier() const {
  if (!connected()) return TIER_3;
  bool l2 = false;
  try {
    l2 = platform::get_bool(core::load_config(), "ibkr_l2_enabled").value_or(false);
  } catch (...) {
    l2 = false;
  }
  // Depth counts only over live data: delayed prices are level 1 at best, whatever the setting.
  const bool live = _market_data_type.load() == 1;
  if (live) return l2 ? TIER_1 : TIER_LIVE;
  return TIER_2;
}

BrokerErrorInfo IBKRManager::_explain_ibkr_error(int code, const std::string& raw) {
  return explain_ibkr_error(code, raw);
}

BrokerErrorInfo IBKRManager::_extract_reject_reason(const std::vector<OrderLogEntry>& log) {
  try {
    return extract_reject_reason(log);
  } catch (...) {
    BrokerErrorInfo info;
    info.title = "REJET TWS";
    return info;
  }
}

void IBKRManager::teardown_locked() {
  std::shared_ptr<tws::Client> old;
  {
    std::lock_guard g(_state_mu);
    old = std::move(_client);
    _client.reset();
  }
  // Stopping the loop ends its thread at once: no unit of work blocks the loop.
  if (old) old->stop();
}

std::pair<bool, std::string> IBKRManager::connect(const Json& settings) {
  const std::string host = platform::str_or(settings, "host", "127.0.0.1");
  const int port = static_cast<int>(platform::int_or(settings, "port", 7497));
  return connect(host, port);
}

std::pair<bool, std::string> IBKRManager::connect(const std::string& host, int port) {
  std::lock_guard guard(_lock);
  if (connected()) return {true, "Déjà connecté"};

  teardown_locked();
  tws::Client::Options copts;
  copts.connection = _options.connection;
  copts.attempt_timeout = _options.waits.connect_attempt;
  auto ib = std::make_shared<tws::Client>(_clock, copts);
  // What TWS grants, not what was asked: every marketDataType callback and error 10167 update
  // the adapter's market-data type, so delayed data never reads as live.
  ib->on_market_data_type = [this](int, int type) {
    if (type == 1 || type == 2)
      _market_data_type.store(1);
    else if (type >= 3)
      _market_data_type.store(3);
  };
  {
    std::lock_guard g(_state_mu);
    _host_v = host;
    _port_v = port;
    _has_last = true;
    _client = ib;
  }
  ib->start();
  const int client_id = _client_id.load();
  auto outcome = ib->call<tws::Client::ConnectOutcome>(
      _options.waits.connect, [ib = ib.get(), host, port, client_id](const auto& reply) {
        ib->connect_attempt(host, port, client_id, [reply](tws::Client::ConnectOutcome o) { reply->set(std::move(o)); });
      });

  if (outcome && outcome->ok) {
    _connected.store(true);
    std::string accounts = "N/D";
    if (!outcome->accounts.empty()) {
      accounts.clear();
      for (size_t i = 0; i < outcome->accounts.size(); ++i) accounts += (i ? ", " : "") + outcome->accounts[i];
    }
    const std::string refusal = probe_market_data_type(ib);
    if (refusal.empty()) {
      _market_data_type.store(1);
      print_line("✅ IBKR reqMarketDataType(1) — données LIVE");
    } else {
      _market_data_type.store(3);
      print_line("⚠️ reqMarketDataType(1) ignoré → DELAYED : " + refusal);
    }
    print_line("✅ IBKR TWS connecté — comptes: " + accounts);
    return {true, "Connecté — comptes: " + accounts};
  }

  const std::string error = outcome ? outcome->error : std::string();
  _connected.store(false);
  teardown_locked();
  const std::string lower = platform::to_lower_ascii(error);
  if (platform::contains(error, "326") || platform::contains(lower, "client id is already in use") ||
      platform::trim(error).empty()) {
    const int next = _client_id.fetch_add(1) + 1;
    print_line("⚠️ clientId occupé/timeout → prochain essai clientId=" + std::to_string(next));
  }
  print_line("❌ IBKR connexion échouée : " + error);
  if (platform::contains(error, "10061") || platform::contains(lower, "refused")) {
    return {false,
            "⛔ Connexion TWS refusée.\n\nAssurez-vous que :\n1. TWS (Trader Workstation) est ouvert sur votre PC\n"
            "2. L'API Socket est activée : File → Global Configuration → API → Settings\n"
            "   → Cochez 'Enable ActiveX and Socket Clients'\n"
            "3. Le port configuré (" +
                std::to_string(port) + ") correspond à TWS (7496=live, 7497=paper)"};
  }
  if (platform::contains(lower, "timeout")) {
    return {false, "⏱️ Timeout — TWS ne répond pas sur le port " + std::to_string(port) +
                       ".\nVérifiez que TWS est ouvert et que l'API Socket est activée."};
  }
  return {false, "Erreur connexion TWS : " + error};
}

// Asks for live data, then streams one reference instrument to read the type TWS serves. Answers
// an empty text when live data was granted, else why not.
std::string IBKRManager::probe_market_data_type(const std::shared_ptr<tws::Client>& ib) {
  const std::string probe = _options.market_data_probe;
  auto granted = ib->call<std::pair<int, std::string>>(_options.waits.market_data_type, [ib = ib.get(), probe](const auto& reply) {
    ib->req_market_data_type(1);
    const int req = ib->req_mkt_data(tws::Contract::stock(probe), "", false);
    reply->on_cancel([ib, req] { ib->cancel_mkt_data(req); });
    ib->route(req, [ib, req, reply](const tws::Message& m) {
      if (static_cast<tws::In>(m.id) == tws::In::market_data_type) {
        const int type = m.i32("marketDataType");
        ib->cancel_mkt_data(req);
        reply->set({type, type == 1 || type == 2 ? "" : "TWS sert des données différées (type " + std::to_string(type) + ")"});
      } else if (static_cast<tws::In>(m.id) == tws::In::error) {
        const int code = m.i32("code");
        if (code == 10167 || code == 354 || code == 10089 || code == 10090 || code == 200) {
          ib->cancel_mkt_data(req);
          reply->set({3, "erreur " + std::to_string(code) + " : " + std::string(m.s("message"))});
        }
      }
    });
  });
  if (!granted) return "pas de réponse de TWS sur le type de données";
  return granted->second;
}

std::string IBKRManager::disconnect() {
  std::lock_guard guard(_lock);
  auto ib = _ib();
  try {
    if (ib && ib->is_connected()) {
      if (ib->loop_running()) {
        ib->connection().post([c = ib.get()] { c->disconnect_now(); });
        _clock.sleep_for(_options.waits.disconnect_grace);
        ib->stop();
      } else {
        ib->disconnect_now();
      }
    }
  } catch (const std::exception& e) {
    print_line(std::string("⚠️ IBKR disconnect erreur : ") + e.what());
  }
  {
    std::lock_guard g(_state_mu);
    _client.reset();
  }
  _connected.store(false);
  clear_streams();
  _subs.clear();
  _ts_buffer.clear();
  _l2_book.clear();
  print_line("🔌 IBKR TWS déconnecté");
  return "Déconnecté";
}

// ---- stock P&L, routing forex pairs to their own reading

Json IBKRManager::get_pnl(const std::string& ticker) {
  if (ibkr::is_forex_symbol(ticker)) return get_forex_pnl(ticker);  // an IDEALPRO position's symbol is its base
  return stock_pnl(ticker);
}


}  // namespace zetrona::brokers
