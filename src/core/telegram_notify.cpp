#include "core/telegram_notify.hpp"

#include "core/config_manager.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <atomic>
#include <cmath>

namespace zetrona::core {

namespace {

std::atomic<platform::Executor*> g_executor{nullptr};

platform::Executor& executor() {
  platform::Executor* e = g_executor.load();
  if (e) return *e;
  static auto* daemon = new platform::DaemonExecutor("telegram");
  return *daemon;
}

std::string setting_text(const Json& cfg, const char* key, const char* fallback) {
  std::string v = platform::trim(platform::str_or(cfg, key, ""));
  if (v.empty()) return fallback;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Text of a setting that may have been saved as a number (chat ids are often numeric).
std::string as_text(const Json& v) {
  if (v.is_string()) return platform::trim(v.get<std::string>());
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e18) return platform::format_int((long long)d);
    return platform::format_number(d);
  }
  return "";
}

// Percent-encodes a path segment, keeping ':' (a token is "<digits>:<letters>").
std::string encode_segment(const std::string& s) {
  std::string out;
  for (char part : s) {
    if (part == ':') {
      out += ':';
    } else {
      out += platform::url_encode(std::string(1, part));
    }
  }
  return out;
}

platform::HttpResponse _send_blocking(const std::string& token, const std::string& chat_id, const std::string& text) {
  Json body = {{"chat_id", chat_id}, {"text", text}, {"disable_web_page_preview", true}};
  platform::HttpClient client(setting_text(load_config(), TELEGRAM_API_URL_KEY, TELEGRAM_API_URL_DEFAULT));
  platform::HttpRequest req;
  req.method = "POST";
  req.path = "/bot" + encode_segment(token) + "/sendMessage";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = platform::dump_compact(body);
  req.connect_timeout = std::chrono::milliseconds(8000);
  req.total_timeout = std::chrono::milliseconds(8000);
  return client.send(req);
}

using TelegramConfig = std::pair<std::string, std::string>;

void send_async(const TelegramConfig* cfg, std::string text) {
  try {
    executor().post([token = cfg->first, chat = cfg->second, text = std::move(text)] {
      try {
        (void)_send_blocking(token, chat, text);
      } catch (...) {
        // Alerts are best-effort: nothing may reach the engine.
      }
    });
  } catch (...) {
  }
}

// Reads the settings, builds the text and hands it to the executor; nothing reaches the caller.
template <class MakeText>
void post_alert(MakeText make_text) {
  try {
    auto cfg = _load_telegram_config();
    if (!cfg) return;
    send_async(&*cfg, make_text());
  } catch (...) {
  }
}

}  // namespace

void set_telegram_executor(platform::Executor* e) { g_executor.store(e); }

std::optional<std::pair<std::string, std::string>> _load_telegram_config() {
  Json cfg = load_config();
  std::string token = cfg.contains("telegram_bot_token") ? as_text(cfg["telegram_bot_token"]) : "";
  std::string chat = cfg.contains("telegram_chat_id") ? as_text(cfg["telegram_chat_id"]) : "";
  if (token.empty() || chat.empty()) return std::nullopt;
  return std::make_pair(token, chat);
}

std::string _chart_line(const std::string& ticker) {
  std::string site = setting_text(load_config(), CHART_SITE_URL_KEY, CHART_SITE_URL_DEFAULT);
  return "📊 " + site + "/chart/?symbol=" + platform::url_encode(ticker);
}

std::string _fmt_message(const PendingAlert& a) {
  std::string px = (a.price && *a.price != 0) ? "$" + platform::format_fixed(*a.price, 4) : "—";
  std::string chg = a.change_pct ? platform::format_signed(*a.change_pct, 1) + "%" : "—";
  std::string rv = (a.relvol && *a.relvol != 0) ? platform::format_fixed(*a.relvol, 0) + "x" : "—";
  std::string s = a.auto_approved ? "🤖 PUMP AUTO-APPROUVÉ (paper) — " + a.ticker : "⏸️ PUMP EN ATTENTE — " + a.ticker;
  s += "\n\n💵 " + px + "   📈 " + chg + "   🔥 RelVol " + rv;
  if (!a.rationale.empty()) s += "\n\n🧠 " + a.rationale;
  s += "\n\n";
  if (a.auto_approved) {
    s += "JORVANE entre avec protections momentum_only.\n👀 Observe le tape — sortie auto au 1er signe de faiblesse.";
  } else {
    s += "Approbation manuelle requise (" + std::to_string(a.timeout) +
         "s), sinon → watchlist.\nOuvre la PWA pour lire le tape et agir.";
  }
  s += "\n\n" + _chart_line(a.ticker);
  return s;
}

std::string _fmt_cost_cap(double daily_cost, double cap) {
  return "🛑 Zetrona JORVANE — plafond coût atteint\nCumul du jour : $" + platform::format_fixed(daily_cost, 2) +
         " ≥ plafond $" + platform::format_fixed(cap, 2) +
         "\nBascule en pré-gate gratuit (aucun appel Claude).\nReset automatique à minuit ET.";
}

std::string _fmt_close_failed(const std::string& ticker, const std::string& reason, std::optional<double> remaining) {
  std::string rem = (remaining && std::isfinite(*remaining) && *remaining > 0)
                        ? platform::format_int((long long)*remaining) + " actions"
                        : "quantité inconnue";
  return "🚨 Zetrona JORVANE — FERMETURE ÉCHOUÉE\n" + ticker + " (" + reason +
         ")\nPosition possiblement encore OUVERTE : " + rem +
         ".\n⚠️ VÉRIFIE TWS ET FERME MANUELLEMENT.\nLe moteur est arrêté (aucun nouveau trade).\n\n" + _chart_line(ticker);
}

std::string _fmt_scan_error(const std::string& message, std::optional<long long> scan_count, int retry_sec) {
  std::string s = "🔴 Zetrona JORVANE — SCAN EN ÉCHEC";
  if (scan_count) s += " [#" + platform::format_int(*scan_count) + "]";
  s += "\n" + platform::utf8_cut(message, 300);
  s += "\n\nLe radar tourne toujours, mais AUCUN scan Claude n'aboutit —\nles accélérations détectées sont perdues.\n"
       "Retry auto chaque " +
       std::to_string(retry_sec) + "s.\n⚠️ Si c'est la session : reconnecte-toi puis redémarre JORVANE.";
  return s;
}

void send_pending_alert(const PendingAlert& alert) {
  post_alert([&] { return _fmt_message(alert); });
}

void send_cost_cap_alert(double daily_cost, double cap) {
  post_alert([&] { return _fmt_cost_cap(daily_cost, cap); });
}

void send_close_failed_alert(const std::string& ticker, const std::string& reason, std::optional<double> remaining) {
  post_alert([&] { return _fmt_close_failed(ticker, reason, remaining); });
}

void send_scan_error_alert(const std::string& message, std::optional<long long> scan_count, int retry_sec) {
  post_alert([&] { return _fmt_scan_error(message, scan_count, retry_sec); });
}

Json send_test_alert() {
  auto cfg = _load_telegram_config();
  if (!cfg) return {{"ok", false}, {"error", "token/chat_id absents de config.json"}};
  platform::HttpResponse res = _send_blocking(
      cfg->first, cfg->second, "✅ Zetrona JORVANE — test alerte-réveil OK.\nSi tu vois ce message, le push Telegram fonctionne.");
  if (!res.transport_ok()) {
    platform::print_line("[TELEGRAM] ❌ erreur réseau test : " + res.error);
    return {{"ok", false}, {"error", "réseau : " + res.error}};
  }
  Json answer = platform::parse_json(res.body).value_or(Json::object());
  if (!answer.is_object()) answer = Json::object();
  if (res.status == 200 && platform::get_bool(answer, "ok") == true) {
    platform::print_line("[TELEGRAM] ✅ message de test envoyé");
    return {{"ok", true}};
  }
  std::string desc = platform::make_valid_utf8(platform::str_or(answer, "description", ""));
  if (desc.empty()) desc = "HTTP " + std::to_string(res.status);
  // The token is never echoed back by the API, but a proxy page might: keep it out all the same.
  for (size_t at; !cfg->first.empty() && (at = desc.find(cfg->first)) != std::string::npos;) desc.replace(at, cfg->first.size(), "***");
  std::string lower = platform::to_lower_ascii(desc);
  auto code = platform::get_int(answer, "error_code");
  if (code == 403) {
    desc += " — envoie d'abord un message (/start) à ton bot pour débloquer l'envoi bot→toi";
  } else if (code == 401 || platform::contains(lower, "unauthorized")) {
    desc += " — token invalide (vérifie via @BotFather)";
  } else if (platform::contains(lower, "chat not found")) {
    desc += " — chat_id erroné (récupère-le via @userinfobot)";
  }
  platform::print_line("[TELEGRAM] ❌ échec test : " + desc);
  return {{"ok", false}, {"error", desc}};
}

}  // namespace zetrona::core
