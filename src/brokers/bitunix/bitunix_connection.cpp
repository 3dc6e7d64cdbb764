// Connection, the two sockets' supervisors and callbacks, the private login and the keep-alive.
#include "brokers/bitunix/bitunix_manager.hpp"

#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

#include <cmath>

namespace zetrona::brokers {

using platform::print_line;
using platform::seconds;
namespace bx = bitunix;

BitunixManager::BitunixManager(platform::Clock& clock, Options options)
    : _clock(clock),
      _opt(std::move(options)),
      _rest(clock, _opt.rest_base, _opt.rest_timeout),
      _stop_ping(clock),
      _backoff(_opt.backoff_start, _opt.backoff_max),
      _feed_pub({_opt.ws_public, _opt.ws, "bitunix-ws-pub", std::chrono::seconds(1)}, _connected, _gen, _backoff,
                _stop_ping),
      _feed_priv({_opt.ws_private, _opt.ws, "bitunix-ws-priv", std::chrono::seconds(1)}, _connected, _gen, _backoff,
                 _stop_ping) {}

BitunixManager::~BitunixManager() {
  std::lock_guard g(_conn_mu);
  disconnect_locked();
}

std::string BitunixManager::status_label() const {
  if (!connected()) return "🔴 Bitunix non connecté";
  return std::string("🟢 Bitunix") + (_priv_auth.load() ? "" : " ⚠️ priv non-auth");
}

std::pair<bool, std::string> BitunixManager::connect(const Json& settings) {
  return connect(platform::str_or(settings, "api_key", ""), platform::str_or(settings, "secret_key", ""));
}

std::pair<bool, std::string> BitunixManager::connect(const std::string& api_key, const std::string& secret_key) {
  const std::string key = platform::trim(api_key), secret = platform::trim(secret_key);
  if (key.empty() || secret.empty()) return {false, "Clé API et secret requis"};
  std::lock_guard g(_conn_mu);
  if (_connected || socket_of(Kind::pub) || socket_of(Kind::priv) || _pub_thread.joinable() ||
      _priv_thread.joinable() || _ping_thread.joinable())
    disconnect_locked();
  _rest.set_credentials(key, secret);
  try {
    Json answer = _rest.rest_private("GET", "/account", {{"marginCoin", "USDT"}});
    auto code = bx::envelope_code(answer);
    if (!code || *code != 0) return {false, "Clés invalides : " + scrubbed(bx::envelope_msg(answer, "Erreur inconnue"))};
  } catch (const std::exception& e) {
    return {false, "Connexion REST échouée : " + scrubbed(e.what())};
  }
  _connected = true;
  set_position_mode("ONE_WAY");
  const long long gen = ++_gen;
  _stop_ping.clear();
  _pub_thread = std::thread([this, gen] {
    platform::set_thread_name("bitunix-pub");
    supervise(Kind::pub, gen);
  });
  _priv_thread = std::thread([this, gen] {
    platform::set_thread_name("bitunix-priv");
    supervise(Kind::priv, gen);
  });
  if (_opt.keepalive.count() > 0)
    _ping_thread = std::thread([this, gen] {
      platform::set_thread_name("bitunix-ping");
      keepalive(gen);
    });
  print_line("✅ Bitunix connecté — tier:" + data_tier());
  return {true, "Connecté"};
}

std::string BitunixManager::disconnect() {
  std::lock_guard g(_conn_mu);
  disconnect_locked();
  print_line("🔌 Bitunix déconnecté");
  return "Déconnecté";
}

void BitunixManager::disconnect_locked() {
  _connected = false;
  _ready = false;
  ++_gen;
  _stop_ping.set();
  for (auto k : {Kind::pub, Kind::priv})
    if (auto ws = socket_of(k)) ws->close(1000, "");
  stop_threads();
  _feed_pub.clear();
  _feed_priv.clear();
  {
    std::lock_guard g(_lock);
    _l2_book.clear();
    _ticker_cache.clear();
    _subscribed.clear();
    _desired.clear();
    _owned.clear();
    _ts_buffer.clear();
  }
  _priv_auth = false;
}

void BitunixManager::stop_threads() {
  for (auto* t : {&_pub_thread, &_priv_thread, &_ping_thread})
    if (t->joinable()) t->join();
}

Json BitunixManager::set_position_mode(const std::string& mode) {
  const std::string m = platform::to_upper_ascii(mode);
  Json out = Json::object();
  try {
    Json body = Json::object();
    body["positionMode"] = m;
    Json answer = _rest.rest_private("POST", "/account/change_position_mode", {}, body);
    auto code = bx::envelope_code(answer);
    if (code && (*code == 0 || *code == 200)) {
      print_line("✅ Bitunix position mode → " + m);
      out["ok"] = true;
      out["mode"] = m;
      return out;
    }
    print_line("⚠️ Bitunix set_position_mode (à valider 20$) : " + scrubbed(bx::envelope_msg(answer, answer.dump())));
    out["ok"] = false;
    out["message"] = scrubbed(bx::envelope_msg(answer, "Erreur position mode"));
  } catch (const std::exception& e) {
    print_line("⚠️ Bitunix set_position_mode (non-fatal) : " + scrubbed(e.what()));
    out["ok"] = false;
    out["message"] = scrubbed(e.what());
  }
  return out;
}

std::shared_ptr<platform::WsClient> BitunixManager::socket_of(Kind k) const {
  return (k == Kind::pub ? _feed_pub : _feed_priv).socket();
}

double BitunixManager::_ws_backoff_s() const { return _backoff.current(); }

// One loop per socket kind and connection (see `WsFeed`); the public socket is re-subscribed at
// each open.
void BitunixManager::supervise(Kind k, long long gen) {
  auto callbacks_for = [this, k, gen](std::shared_ptr<std::atomic<bool>> opened) {
    return callbacks(k, gen, std::move(opened));
  };
  if (k == Kind::pub)
    _feed_pub.run(gen, callbacks_for,
                  [this, gen](const std::shared_ptr<platform::WsClient>& ws) { resubscribe(gen, ws); });
  else
    _feed_priv.run(gen, callbacks_for);
}

platform::WsCallbacks BitunixManager::callbacks(Kind k, long long gen, std::shared_ptr<std::atomic<bool>> opened) {
  platform::WsCallbacks cb;
  const bool pub = k == Kind::pub;
  const std::string tag = pub ? "public" : "privé";
  cb.on_open = [this, pub, gen, opened] {
    if (_gen != gen) return;
    if (pub) {
      on_public_open();
    } else if (auto ws = socket_of(Kind::priv)) {
      on_private_open(ws);
    }
    opened->store(true);
  };
  cb.on_message = [this, pub, tag](const std::string& text) {
    try {
      if (pub && dispatch_in_place(text, _clock.epoch())) return;
      std::string why;
      auto msg = platform::parse_json(text, &why);
      if (!msg) throw std::runtime_error(why);
      const std::string op = msg->is_object() ? platform::str_or(*msg, "op", "") : "";
      if (op == "ping") {
        if (auto ws = socket_of(pub ? Kind::pub : Kind::priv)) answer_ping(*ws, *msg);
        return;
      }
      if (op == "pong") return;
      if (pub)
        dispatch_public(*msg, _clock.epoch());
      else
        on_private_message(socket_of(Kind::priv), text);
    } catch (const std::exception& e) {
      print_line("⚠️ Bitunix WS " + tag + " parse : " + scrubbed(e.what()));
    }
  };
  cb.on_error = [this, tag](const std::string& error) {
    print_line("⚠️ Bitunix WS " + tag + " error : " + scrubbed(error));
  };
  cb.on_close = [this, pub, tag](int code, const std::string& reason) {
    print_line("🔌 Bitunix WS " + tag + " fermé : " + std::to_string(code) + " " + scrubbed(reason));
    if (pub)
      on_public_close(code, reason);
    else
      _priv_auth = false;
  };
  return cb;
}

void BitunixManager::on_public_open() {
  print_line("🔗 Bitunix WS public connecté");
  _backoff.reset();
  {
    std::lock_guard g(_lock);
    ++_pub_epoch;
    _subscribed.clear();
  }
  _ready = true;
}

void BitunixManager::on_public_close(int, const std::string&) {
  _ready = false;
  std::lock_guard g(_lock);
  _subscribed.clear();
  _l2_book.clear();  // trade buffers stay; tickers stay but are not served until fresh ones come
}

// Every desired symbol again, in the order first asked, 0.25 s apart; a symbol that a caller
// subscribed meanwhile is not sent twice.
void BitunixManager::resubscribe(long long gen, const std::shared_ptr<platform::WsClient>& ws) {
  std::vector<std::string> symbols;
  {
    std::lock_guard g(_lock);
    for (const auto& [s, _] : _desired) symbols.push_back(s);
  }
  for (const auto& sym : symbols) {
    if (_gen != gen || !ws->is_open()) return;
    bool sent = false;
    {
      std::lock_guard s(_send_mu);
      bool wanted;
      {
        std::lock_guard g(_lock);
        wanted = !_subscribed.count(sym) &&
                 std::any_of(_desired.begin(), _desired.end(), [&](const auto& d) { return d.first == sym; });
        if (wanted) _subscribed.insert(sym);
      }
      if (!wanted) continue;
      auto r = ws->send(bx::channel_message("subscribe", sym));
      if (r) {
        sent = true;
      } else {
        std::lock_guard g(_lock);
        _subscribed.erase(sym);
      }
    }
    if (sent) print_line("📡 Bitunix re-subscribed : " + sym);
    if (_stop_ping.wait(seconds(_opt.resubscribe_gap))) return;
  }
}

void BitunixManager::answer_ping(platform::WsClient& ws, const Json& msg) {
  Json value = msg.contains("ping") ? msg["ping"] : Json();
  bool usable = value.is_number() ? value.get<double>() != 0 : (value.is_string() && !value.get<std::string>().empty());
  if (!usable) value = static_cast<long long>(std::floor(_clock.epoch()));
  ws.send(bx::pong_message(value));  // a failed answer is not an error of the feed
}

void BitunixManager::on_private_open(const std::shared_ptr<platform::WsClient>& ws) {
  print_line("🔗 Bitunix WS privé connecté — login...");
  _backoff.reset();
  const std::string ts = std::to_string(static_cast<long long>(std::floor(_clock.epoch())));
  const std::string n = bx::nonce();
  ws->send(bx::login_message(_rest.api_key(), ts, n, _rest.sign_with(n, ts)));
}

void BitunixManager::on_private_message(const std::shared_ptr<platform::WsClient>& ws, const std::string& text) {
  auto msg = platform::parse_json(text);
  if (!msg || !msg->is_object()) {
    if (!platform::trim(text).empty())
      print_line("🔎 Bitunix WS privé — message non reconnu : " + platform::utf8_cut(scrubbed(text), 220));
    return;
  }
  const Json& m = *msg;
  const std::string ch = platform::str_or(m, "ch", "");
  const Json data = m.contains("data") && m["data"].is_object() ? m["data"] : Json::object();
  auto text_of = [&](const char* key, const std::string& fallback = "") {
    if (!data.contains(key) || data[key].is_null()) return fallback;
    return data[key].is_string() ? data[key].get<std::string>() : data[key].dump();
  };
  if (ch == "order") {
    print_line("📋 Bitunix order [" + text_of("orderStatus") + "] " + text_of("symbol") + " : " + text_of("orderId"));
  } else if (ch == "position") {
    print_line("📊 Bitunix position " + text_of("symbol") + " " + text_of("side") + " qty:" + text_of("available", "0"));
  } else if (ch == "tpsl") {
    print_line("🎯 Bitunix TP/SL [" + text_of("tpslType") + "] " + text_of("symbol") + " → " + text_of("orderStatus"));
  } else if (ch == "balance") {
    print_line("💰 Bitunix balance update : equity=" + text_of("equity", "?") + " USDT");
  } else if (platform::str_or(m, "op", "") == "login") {
    auto code = bx::envelope_code(m);
    bool ok = code && *code == 0;
    if (!ok && m.contains("data") && m["data"].is_object() && m["data"].contains("result")) {
      const Json& r = m["data"]["result"];
      ok = (r.is_boolean() && r.get<bool>()) || (r.is_string() && r.get<std::string>() == "true");
    }
    if (ok) {
      _priv_auth = true;
      print_line("✅ Bitunix WS privé — login OK");
      if (ws) ws->send(bx::private_subscribe_message());
    } else {
      _priv_auth = false;
      print_line("❌ Bitunix WS privé — login échoué (canaux privés MUETS) : " + platform::utf8_cut(scrubbed(text), 400));
    }
  } else {
    print_line("🔎 Bitunix WS privé — message non reconnu : " + platform::utf8_cut(scrubbed(text), 220));
  }
}

void BitunixManager::keepalive(long long gen) {
  while (!_stop_ping.wait(_opt.keepalive)) {
    if (_gen != gen) return;
    const std::string ping = bx::ping_message(static_cast<long long>(std::floor(_clock.epoch())));
    for (auto k : {Kind::pub, Kind::priv})
      if (auto ws = socket_of(k)) ws->send(ping);
  }
}

BitunixManager& _bitunix() {
  static BitunixManager* instance = new BitunixManager();
  return *instance;
}

}  // namespace zetrona::brokers
