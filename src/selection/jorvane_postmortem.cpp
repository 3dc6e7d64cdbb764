#include "selection/jorvane_postmortem.hpp"

#include "core/auth_client.hpp"
#include "core/claude_client.hpp"
#include "core/cost_counter.hpp"
#include "core/journal.hpp"
#include "core/scanner_funcs.hpp"
#include "platform/http_client.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace zetrona::selection {

namespace {

constexpr const char* TAG = "[POSTMORTEM] ";
constexpr std::array<const char*, 5> ERROR_TYPES = {"fakeout", "stop_hunt", "early_exit", "missed_continuation",
                                                    "entry_quality"};
constexpr std::array<const char*, 5> BIAS_FLAGS = {"confirmation_bias", "volume_underweight", "resistance_ignored",
                                                   "relvol_inflated", "spread_ignored"};
constexpr std::array<const char*, 4> VERDICT_KEYS = {"post_verdict", "post_analysis", "post_error_type",
                                                     "post_bias_flag"};

void say(const std::string& line) { platform::print_line(TAG + line); }

Json field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

bool is_set(const Json& obj, const char* key) { return !field(obj, key).is_null(); }

// A finite number, or a text that reads whole as one.
std::optional<double> num(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_string()) return platform::parse_number(v.get<std::string>());
  return std::nullopt;
}

// 4 decimals, trailing zeros and point removed; "N/A" when not a number.
std::string short_num(const Json& v) {
  auto d = num(v);
  if (!d) return "N/A";
  std::string s = platform::format_fixed(*d, 4);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

// A value as the prompt shows it; "N/A" when absent or null.
std::string show(const Json& v) {
  if (v.is_null()) return "N/A";
  if (v.is_string()) return platform::make_valid_utf8(v.get<std::string>());
  if (v.is_number()) return short_num(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return platform::dump_compact(v);
}

std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
  Json v = field(obj, key);
  if (v.is_string() && !v.get<std::string>().empty()) return platform::make_valid_utf8(v.get<std::string>());
  return fallback;
}

std::string direction_of(const Json& trade) { return text_or(trade, "direction", "long"); }

// Minutes from the entry decision to the moment the trade was journalled (its local date and
// time), when plausible.
std::string duration_text(const Json& trade) {
  auto t0 = num(field(trade, "t0_epoch"));
  std::string date = text_or(trade, "date", ""), time = text_or(trade, "time", "");
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  if (!t0 || *t0 <= 0 || std::sscanf(date.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3 ||
      std::sscanf(time.c_str(), "%2d:%2d", &h, &mi) != 2)
    return "N/A";
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59) return "N/A";
  const double minutes = (platform::to_epoch(platform::local_to_wall(y, mo, d, h, mi)) - *t0) / 60.0;
  if (minutes < 0 || minutes > 720) return "N/A";
  return platform::format_fixed(minutes, 1) + " min";
}

std::string joined(const std::array<const char*, 5>& names) {
  std::string out;
  for (const char* n : names) out += (out.empty() ? "" : " | ") + std::string(n);
  return out;
}

template <size_t N>
bool one_of(const std::string& s, const std::array<const char*, N>& names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

Json fallback_verdict(const Json& trade, const std::string& analysis) {
  return Json{{"post_verdict", _verdict_word(trade)},
              {"post_analysis", analysis},
              {"post_error_type", nullptr},
              {"post_bias_flag", nullptr}};
}

// The stored verdict of an entry already judged.
Json stored_verdict(const Json& trade) {
  Json pm = Json::object();
  for (const char* k : VERDICT_KEYS) pm[k] = field(trade, k);
  return pm;
}

std::string count_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number() || v.is_string()) return show(v);
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// the trades of the day

Json _load_today_jv_trades(const std::string& today, bool* readable) {
  if (readable) *readable = true;
  Json list;
  auto parsed = platform::parse_json(core::get_journal());
  if (!parsed || !parsed->is_array()) {
    std::string why = parsed && parsed->is_object() ? platform::str_or(*parsed, "error", "?") : "réponse illisible";
    say("Erreur lecture journal : " + why);
    if (readable) *readable = false;
    return Json::array();
  }
  Json out = Json::array();
  for (const auto& e : *parsed) {
    if (!e.is_object()) continue;
    if (platform::str_or(e, "date", "") != today || platform::str_or(e, "source", "") != "jorvane") continue;
    if (platform::get_bool(e, "trade_taken") != true) continue;
    if (!is_set(e, "result") || !num(field(e, "pnl"))) continue;
    if (platform::get_bool(e, "unconfirmed_close") == true) continue;
    out.push_back(e);
  }
  return out;
}

std::string _verdict_word(const Json& trade) {
  const double pnl = num(field(trade, "pnl")).value_or(0.0);
  return pnl > 0 ? "WIN" : (pnl < 0 ? "LOSS" : "BREAKEVEN");
}

// ---------------------------------------------------------------------------------------------
// the prompt

std::string _build_postmortem_prompt(const Json& t) {
  const std::string verdict = _verdict_word(t);
  const std::string direction = direction_of(t);
  std::string p;
  auto line = [&p](const std::string& s) { p += s + "\n"; };

  line("Tu es JORVANE, moteur autonome Zetrona AI. Analyse ton propre verdict sur ce trade clôturé.");
  line("");
  line("TRADE:");
  line("Ticker   : " + show(field(t, "ticker")) + " | Direction: " + direction);
  std::string result = "Résultat : " + verdict + " | PnL: $" + platform::format_fixed(num(field(t, "pnl")).value_or(0), 2);
  if (auto r = num(field(t, "pnl_r"))) result += " | " + platform::format_fixed(*r, 2) + "R";
  line(result);
  line("Sortie   : " + show(field(t, "result")) + " | Stratégie: " + show(field(t, "verdict_sub")));
  auto score = num(field(t, "squeeze_score"));
  std::string stars = score && *score != 0 ? short_num(field(t, "squeeze_score"))
                                           : (is_set(t, "stars") ? show(field(t, "stars")) : "N/D");
  line("Score ★  : " + stars + " | Classe: " + show(field(t, "verdict_class")));
  std::string context = "Chemin: " + text_or(t, "scan_source", "N/A");
  auto given = [&t](const char* key) {
    Json v = field(t, key);
    return !v.is_null() && !(v.is_string() && v.get<std::string>().empty());
  };
  if (given("bull_trap_risk")) context += " | bull_trap_risk: " + show(field(t, "bull_trap_risk"));
  if (given("open_strategy")) context += " | open_strategy: " + show(field(t, "open_strategy"));
  if (given("pmh")) context += " | PMH: $" + short_num(field(t, "pmh"));
  line("Contexte : " + context);

  line("");
  line("SETUP (intentions à l'entrée):");
  line("Signal visé : $" + short_num(field(t, "intended_entry")) + " | Limite postée: $" +
       short_num(field(t, "posted_limit")) + " | Fill réel: $" + short_num(field(t, "entry_real")));
  line("Stop        : $" + short_num(field(t, "intended_stop")) + " | Target: $" +
       short_num(field(t, "intended_target")) + " | Sortie réelle: $" + short_num(field(t, "exit_real")));
  line("Durée       : " + duration_text(t));

  line("");
  line("TRAJECTOIRE:");
  std::string high = "Plus haut atteint : $" + short_num(field(t, "highest"));
  auto entry = num(field(t, "entry_real"));
  if (!entry) entry = num(field(t, "intended_entry"));
  auto stop = num(field(t, "intended_stop")), highest = num(field(t, "highest"));
  if (platform::to_lower_ascii(direction) == "long" && entry && stop && highest && *entry - *stop > 0)
    high += " (MFE " + platform::format_fixed((*highest - *entry) / (*entry - *stop), 2) + "R)";
  high += " | TP1 pris: " + show(field(t, "tp1_done")) + " | Scale-ins: " + show(field(t, "scaling"));
  line(high);
  Json post = field(t, "post_exit");
  if (post.is_object()) {
    Json window = field(post, "window_min");
    line("POST-SORTIE (suivi " + (window.is_null() ? std::string("3") : show(window)) + " min après la sortie) :");
    line("Follow-through : " + short_num(field(post, "follow_through_pct")) + "% | Extrême atteint: $" +
         short_num(field(post, "extreme")) + " | Verdict watcher: " + show(field(post, "verdict")));
  } else {
    line("POST-SORTIE : non disponible (pas de watcher sur cette sortie)");
  }

  line("");
  line("EXÉCUTION:");
  line("Slippage entrée : " + show(field(t, "entry_slippage")) + " | Slippage sortie: " +
       show(field(t, "exit_slippage")));
  line("Coût slippage   : $" + show(field(t, "slippage_cost_total")) + " | Latence: " + show(field(t, "latency_ms")) +
       "ms");
  line("Fill status     : " + show(field(t, "fill_status")));

  line("");
  Json notes = field(t, "notes");
  line("Notes    : " + (notes.is_string() ? platform::utf8_cut(platform::make_valid_utf8(notes.get<std::string>()), 300)
                                          : std::string()));

  line("");
  line("Réponds UNIQUEMENT en JSON valide, aucun texte avant ni après :");
  line("{");
  line("  \"post_verdict\": \"" + verdict + "\",");
  line("  \"post_analysis\": \"2 ou 3 phrases : pourquoi ce verdict était juste ou faux, quelle information a été "
       "bien ou mal pondérée\",");
  line("  \"post_error_type\": null,");
  line("  \"post_bias_flag\": null");
  line("}");
  line("Valeurs post_error_type (FACTUEL — ce qui s'est passé · null si WIN): " + joined(ERROR_TYPES));
  line("Valeurs post_bias_flag (PONDÉRATION — pourquoi mal jugé · null si aucun biais clair): " + joined(BIAS_FLAGS));
  line("Règles d'honnêteté :");
  line("- Ne conclus jamais à partir d'une donnée absente : null plutôt qu'une invention.");
  line("- early_exit et missed_continuation seulement si le bloc POST-SORTIE est présent avec un follow-through "
       "supérieur à 0.5 %.");
  line("- stop_hunt seulement pour une sortie sur stop dont le bloc POST-SORTIE montre une reprise après la mèche.");
  line("- entry_quality se juge sur l'écart entre le signal visé et le fill réel (chasse) et sur la place de "
       "l'entrée entre le stop et la target.");
  p += "- Toute valeur N/A n'est pas évaluable et n'est pas un indice.";
  return p;
}

// ---------------------------------------------------------------------------------------------
// the verdict

Json _parse_postmortem_answer(const std::string& raw, const Json& fallback) {
  // A fence inside a text value is part of the value, not the end of the block.
  const std::string text = core::json_answer_text(raw);
  if (auto err = core::scan_json(text))
    throw std::runtime_error("JSON invalide : " + err->message() + " (octet " + std::to_string(err->offset) + ")");
  auto parsed = platform::parse_json(text);
  if (!parsed) throw std::runtime_error("JSON invalide");
  if (!parsed->is_object()) throw std::runtime_error("réponse sans objet JSON");

  const Json& got = *parsed;
  Json pm = Json::object();
  Json v = field(got, "post_verdict");
  pm["post_verdict"] = v.is_string() && one_of(v.get<std::string>(), std::array<const char*, 3>{"WIN", "LOSS", "BREAKEVEN"})
                           ? v
                           : field(fallback, "post_verdict");
  v = field(got, "post_analysis");
  pm["post_analysis"] = v.is_string() ? Json(platform::make_valid_utf8(v.get<std::string>()))
                                      : field(fallback, "post_analysis");
  // A flag outside its list is no reading of the trade: null.
  v = field(got, "post_error_type");
  pm["post_error_type"] = got.contains("post_error_type")
                              ? (v.is_string() && one_of(v.get<std::string>(), ERROR_TYPES) ? v : Json(nullptr))
                              : field(fallback, "post_error_type");
  v = field(got, "post_bias_flag");
  pm["post_bias_flag"] = got.contains("post_bias_flag")
                             ? (v.is_string() && one_of(v.get<std::string>(), BIAS_FLAGS) ? v : Json(nullptr))
                             : field(fallback, "post_bias_flag");
  return pm;
}

PostMortemAnswer _call_postmortem_claude(const Json& trade) {
  const Json fallback = fallback_verdict(trade, "Post-mortem indisponible.");
  try {
    core::ClaudeCallOptions opt;
    opt.max_tokens = POSTMORTEM_MAX_TOKENS;
    opt.model_override = POSTMORTEM_MODEL;
    auto [text, stats] = core::_call_claude("", _build_postmortem_prompt(trade), opt);
    if (stats.cost_usd > 0) core::_accumulate_cost("cost_postmortem", stats.cost_usd);
    return {_parse_postmortem_answer(text, fallback), false};
  } catch (const std::exception& e) {
    const std::string error = platform::make_valid_utf8(e.what());
    say("Claude error sur " + text_or(trade, "ticker", "?") + " : " + error);
    return {fallback_verdict(trade, "Post-mortem indisponible : " + platform::utf8_cut(error, 80)), true};
  }
}

// ---------------------------------------------------------------------------------------------
// the sync

Json _build_sync_record(const Json& t, const Json& pm) {
  Json entry = field(t, "entry_real");
  if (entry.is_null()) entry = field(t, "intended_entry");
  Json notes = field(t, "notes");
  Json post = field(t, "post_exit");
  Json r = Json::object();
  r["local_id"] = field(t, "id");
  r["trade_date"] = field(t, "date");
  r["ticker"] = field(t, "ticker");
  r["direction"] = direction_of(t);
  r["entry_price"] = entry;
  r["exit_price"] = field(t, "exit_real");
  r["qty"] = field(t, "intended_qty");
  r["pnl_dollars"] = field(t, "pnl");
  r["pnl_r"] = field(t, "pnl_r");
  r["result"] = field(t, "result");
  r["reason"] = field(t, "verdict_title");
  r["strategy"] = field(t, "verdict_sub");
  r["jv_score"] = field(t, "squeeze_score");
  r["jv_action"] = field(t, "verdict_class");
  r["jv_reasoning"] = notes.is_string() ? Json(platform::utf8_cut(platform::make_valid_utf8(notes.get<std::string>()), 1000))
                                        : Json(nullptr);
  for (const char* k : {"entry_slippage", "exit_slippage", "slippage_cost_total", "latency_ms", "fill_status"})
    r[k] = field(t, k);
  r["broker"] = nullptr;
  for (const char* k : {"scan_source", "bull_trap_risk", "open_strategy", "pmh"}) r[k] = field(t, k);
  r["mfe_high"] = field(t, "highest");
  r["post_exit_follow_pct"] = post.is_object() ? field(post, "follow_through_pct") : Json(nullptr);
  for (const char* k : VERDICT_KEYS) r[k] = field(pm, k);
  return r;
}

bool _sync_to_bexmoor(const Json& records) {
  const std::string base = core::backend_url();
  if (!core::_bearer_allowed(base)) {
    say("❌ Sync Bexmoor erreur : adresse du backend refusée (ni https ni boucle locale)");
    return false;
  }
  std::string token = core::get_token();
  if (token.empty()) {
    say("Token JWT manquant — sync annulé");
    return false;
  }
  platform::HttpClient client(base);
  const std::string body = platform::dump_compact(Json{{"trades", records.is_array() ? records : Json::array()}});
  auto send = [&](const std::string& bearer) {
    platform::HttpRequest req;
    req.method = "POST";
    req.path = std::string(core::API_PREFIX) + "/trade-journal/sync";
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Authorization", "Bearer " + bearer);
    req.body = body;
    req.connect_timeout = std::chrono::milliseconds(10000);
    req.total_timeout = std::chrono::milliseconds(30000);
    return client.send(req);
  };
  platform::HttpResponse resp = send(token);
  if (resp.transport_ok() && resp.status == 401) {
    say("Token expiré (401) — refresh + retry");
    if (!core::refresh_access_token()) {
      say(std::string("❌ Refresh échoué — reconnexion requise sur ") + core::MAKER_SITE);
      return false;
    }
    token = core::get_token();
    if (token.empty()) {
      say("Token JWT manquant — sync annulé");
      return false;
    }
    resp = send(token);
  }
  if (!resp.transport_ok()) {
    say("❌ Sync Bexmoor erreur : " + resp.error);
    return false;
  }
  if (resp.status < 200 || resp.status >= 300) {
    say("❌ Sync Bexmoor erreur : HTTP " + std::to_string(resp.status));
    return false;
  }
  Json answer = platform::parse_json(resp.body).value_or(Json::object());
  say("✅ Sync OK — " + count_text(field(answer, "synced")) + "/" + count_text(field(answer, "total")) + " trades");
  return true;
}

// ---------------------------------------------------------------------------------------------
// the batch

EodPostMortem::EodPostMortem(PostMortemOptions options) : _opt(std::move(options)) {}

EodPostMortem::~EodPostMortem() { stop(); }

platform::Clock& EodPostMortem::clock() const { return _opt.clock ? *_opt.clock : platform::system_clock(); }

std::string EodPostMortem::today() const { return clock().local().format("%Y-%m-%d"); }

std::string EodPostMortem::last_run_date() const {
  std::lock_guard g(_lock);
  return _last_run_date;
}

int EodPostMortem::run_eod_postmortem() {
  ++_batches;
  const std::string day = today();
  auto done = [&] {
    std::lock_guard g(_lock);
    _last_run_date = day;
    _failed_date.clear();
  };
  auto failed = [&] {
    std::lock_guard g(_lock);
    _failed_date = day;
  };

  if (_opt.reconcile) {
    try {
      const int rc = _opt.reconcile(true);
      if (rc > 0) say(day + " — " + std::to_string(rc) + " trade(s) réconcilié(s) broker avant analyse");
    } catch (const std::exception& e) {
      say(std::string("réconciliation broker ignorée : ") + e.what());
    }
  }

  bool readable = true;
  const Json trades = _load_today_jv_trades(day, &readable);
  if (!readable) {
    failed();  // the day is not judged on a journal that could not be read
    return 0;
  }
  if (trades.empty()) {
    say(day + " — aucun trade JORVANE clôturé aujourd'hui");
    done();
    return 0;
  }
  say(day + " — " + std::to_string(trades.size()) + " trades à analyser...");

  Json records = Json::array();
  for (const auto& t : trades) {
    const std::string ticker = text_or(t, "ticker", "?");
    Json pm;
    if (platform::get_bool(t, "post_mortem_done") == true && is_set(t, "post_verdict")) {
      say("  ⏭️ " + ticker + " — déjà analysé, réutilisé");
      pm = stored_verdict(t);
    } else {
      say("  → " + ticker + " | " + text_or(t, "result", "?") + " | $" +
          platform::format_fixed(num(field(t, "pnl")).value_or(0), 2));
      PostMortemAnswer a = _call_postmortem_claude(t);
      pm = a.verdict;
      const std::string id = text_or(t, "id", "");
      if (!a.fallback && !id.empty()) {
        auto answer = platform::parse_json(core::mark_postmortem_done(id, pm));
        if (!answer || !answer->is_object() || answer->contains("error"))
          say("persist local erreur (" + ticker + ") : " +
              (answer && answer->is_object() ? platform::str_or(*answer, "error", "?") : std::string("?")));
      }
    }
    records.push_back(_build_sync_record(t, pm));
  }

  if (_sync_to_bexmoor(records)) {
    done();
  } else {
    failed();
    say("⚠️ Sync Bexmoor échouée — analyse conservée en local (re-sync au prochain batch, sans re-appel Claude)");
  }
  return static_cast<int>(records.size());
}

// ---------------------------------------------------------------------------------------------
// the scheduler

platform::ZonedTime EodPostMortem::_et_now() const { return clock().eastern(); }

bool EodPostMortem::_after_eod(const platform::ZonedTime& et) {
  return et.hour > EOD_HOUR_ET || (et.hour == EOD_HOUR_ET && et.minute >= EOD_MINUTE_ET);
}

bool EodPostMortem::_is_eod_window(const platform::ZonedTime& et) {
  return et.hour == EOD_HOUR_ET && et.minute >= EOD_MINUTE_ET;
}

// In the window on a day not done yet; after the window only to retry a batch of the same day
// that did not reach the backend.
bool EodPostMortem::due(const platform::ZonedTime& et, const std::string& day) const {
  std::lock_guard g(_lock);
  if (_last_run_date == day) return false;
  return _is_eod_window(et) || (_after_eod(et) && _failed_date == day);
}

void EodPostMortem::_scheduler_loop(std::stop_token stop) {
  say("Scheduler actif (check toutes les 5 min, run à 16h15 ET)");
  try {
    const platform::ZonedTime et = _et_now();
    const std::string day = today();
    if (_after_eod(et) && last_run_date() != day) {
      say("Démarrage après 16h15 ET — catch-up batch du jour");
      run_eod_postmortem();
    }
  } catch (const std::exception& e) {
    say(std::string("Catch-up démarrage erreur : ") + e.what());
  }
  // The catch-up decided the start; every later decision comes one interval later.
  while (clock().sleep_for(platform::seconds(CHECK_INTERVAL), stop)) {
    try {
      if (due(_et_now(), today())) {
        say("⏰ Fenêtre EOD détectée — batch post-mortem JORVANE");
        run_eod_postmortem();
      }
    } catch (const std::exception& e) {
      say(std::string("Scheduler erreur inattendue : ") + e.what());
    }
  }
}

void EodPostMortem::start() {
  std::lock_guard g(_thread_mu);
  if (_thread.joinable()) return;
  // Counts for the clock before it runs, so virtual time never moves past a thread not started yet.
  auto track = std::make_unique<platform::Clock::Track>(clock(), platform::Clock::Track::Start::on_adopt);
  _thread = std::jthread([this, track = std::move(track)](std::stop_token stop) mutable {
    track->adopt();
    platform::set_thread_name(POSTMORTEM_THREAD);
    try {
      _scheduler_loop(stop);
    } catch (const std::exception& e) {
      say(std::string("Scheduler erreur inattendue : ") + e.what());
    }
  });
}

void EodPostMortem::stop() {
  std::lock_guard g(_thread_mu);
  if (!_thread.joinable()) return;
  _thread.request_stop();
  _thread.join();
}

void start_eod_scheduler(ReconcileFn reconcile) {
  static std::once_flag once;
  std::call_once(once, [&] {
    PostMortemOptions o;
    o.reconcile = std::move(reconcile);
    auto* pm = new EodPostMortem(std::move(o));  // never destroyed: its thread ends with the process
    pm->start();
  });
}

}  // namespace zetrona::selection
