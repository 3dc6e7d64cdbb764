#include "core/journal.hpp"

#include "core/cache.hpp"
#include "core/journal_detail.hpp"
#include "platform/atomic_file.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <atomic>
#include <cmath>
#include <random>

namespace zetrona::core {

namespace fs = std::filesystem;
using namespace journal_detail;

namespace {

std::atomic<platform::Clock*> g_clock{nullptr};

std::string new_entry_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::uint64_t bits = rng();
  std::string id(8, '0');
  for (int i = 0; i < 8; ++i) id[i] = hex[(bits >> (4 * i)) & 0xF];
  return id;
}

// A value as written inside `notes`.
std::string note_value(const Json& v) {
  if (v.is_null()) return "N/A";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return platform::format_number(v.get<double>());
  return platform::dump_compact(v);
}

Json or_else(const Json& data, std::string_view key, Json fallback) {
  return is_set(data, key) ? field(data, key) : std::move(fallback);
}

enum class Kind { engine, manual, scan };

Kind kind_of(const Json& data) {
  if (platform::str_or(data, "scan_source", "") == "manual") return Kind::manual;
  if (platform::get_bool(data, "jorvane") == true) return Kind::engine;
  return Kind::scan;
}

std::string build_notes(Kind kind, const Json& d) {
  auto label = [&](const char* name, const Json& v) { return std::string(name) + note_value(v); };
  auto broker_or = [&](const char* key) { return or_else(d, key, "N/A"); };
  if (kind == Kind::manual) {
    Json tape = d.contains("tape_confirm") && d["tape_confirm"].is_object() ? d["tape_confirm"] : Json::object();
    return "🤖 Zetrona AI — toi tu picks | " + label("broker:", broker_or("broker")) + " " +
           label("tier:", broker_or("tier")) + " " + label("entry:", field(d, "entry")) + " " +
           label("stop:", field(d, "stop")) + " " + label("target:", field(d, "target")) + " " +
           label("tape_signal:", or_else(tape, "signal", "?")) + " " + label("cvd:", or_else(tape, "cvd_pct", "?")) +
           "%";
  }
  if (kind == Kind::engine) {
    return "🦅 JORVANE — " + label("broker:", broker_or("broker")) + " " + label("tier:", broker_or("tier")) + " " +
           label("stop:", field(d, "stop")) + " " + label("target:", field(d, "target")) + " " +
           label("highest:", field(d, "highest")) + " " + label("tp1:", field(d, "tp1_done")) + " " +
           label("scale_ins:", field(d, "scaling"));
  }
  return "";
}

Json build_entry(const std::string& id, const std::string& ticker, const Json& d, const std::string& mode) {
  Kind kind = kind_of(d);
  bool trade = kind != Kind::scan;
  std::string date = local_now("%Y-%m-%d");
  std::string time = local_now("%H:%M");
  Json e = Json::object();
  e["id"] = id;
  e["ticker"] = platform::to_upper_ascii(ticker);
  e["mode"] = mode;
  e["date"] = date;
  e["time"] = time;
  e["datetime_et"] = or_else(d, "scan_time_et", date + " " + time);
  e["company"] = or_else(d, "company", "N/D");
  e["price"] = is_set(d, "entry") ? d["entry"] : or_else(d, "price", "N/D");
  if (kind == Kind::manual) {
    e["verdict_class"] = "zetrona_ai";
    e["verdict_title"] = "🤖 Zetrona AI — " + note_value(or_else(d, "reason", "tape reader"));
  } else if (kind == Kind::engine) {
    e["verdict_class"] = "jorvane";
    e["verdict_title"] = or_else(d, "reason", "N/D");
  } else {
    e["verdict_class"] = or_else(d, "verdict_class", "notrade");
    e["verdict_title"] = or_else(d, "verdict_title", "N/D");
  }
  e["verdict_sub"] = or_else(d, trade ? "strategy" : "verdict_sub", "");
  e["stars"] = or_else(d, "stars", "N/D");
  e["score_detail"] = or_else(d, "score_detail", "N/D");
  e["squeeze_score"] = or_else(d, "squeeze_score", 0);
  for (const char* k : {"scan_source", "pmh", "bull_trap_risk", "open_strategy", "highest", "tp1_done", "scaling"})
    e[k] = field(d, k);
  e["sizing"] = or_else(d, "sizing", "N/D");
  e["sizing_reason"] = or_else(d, "sizing_reason", "");
  e["trade_taken"] = trade;
  e["unconfirmed_close"] = platform::get_bool(d, "unconfirmed_close").value_or(false);
  e["source"] = kind == Kind::manual ? "zetrona_ai" : kind == Kind::engine ? "jorvane" : "scanner";
  e["result"] = trade ? field(d, "reason") : Json();
  e["outcome_manual"] = nullptr;
  auto pnl = num(field(d, "pnl"));
  e["pnl"] = trade && pnl ? Json(platform::round_to(*pnl, 2)) : Json();
  e["pnl_r"] = trade && pnl ? _compute_pnl_r(d["pnl"], field(d, "entry"), field(d, "stop"), field(d, "intended_qty"))
                            : Json();
  e["entry_real"] = trade ? field(d, "entry") : Json();
  e["exit_real"] = nullptr;
  e["post_exit"] = nullptr;
  e["intended_entry"] = trade ? or_else(d, "signal_entry", field(d, "entry")) : Json();
  e["posted_limit"] = trade ? field(d, "posted_limit") : Json();
  e["intended_stop"] = trade ? field(d, "stop") : Json();
  e["intended_target"] = trade ? field(d, "target") : Json();
  e["intended_qty"] = trade ? field(d, "intended_qty") : Json();
  e["t0_epoch"] = trade ? field(d, "entry_time") : Json();
  e["direction"] = trade ? or_else(d, "direction", "long") : Json();
  for (const char* k : {"fill_entry", "fill_exit", "entry_slippage", "entry_slippage_pct", "entry_slippage_total",
                        "exit_slippage", "exit_slippage_pct", "exit_slippage_total", "slippage_cost_total",
                        "execution_slippage_cost", "intended_exit", "spread_cost", "fill_vs_limit_cost", "latency_ms",
                        "latency_sec", "fill_status", "filled_qty", "commission", "pnl_broker", "fills_source",
                        "pnl_zetrona", "pnl_source", "pnl_diff"})
    e[k] = nullptr;
  e["notes"] = build_notes(kind, d);
  return e;
}

}  // namespace

// ---- shared helpers ----

namespace journal_detail {

std::optional<double> num(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_string()) return platform::parse_number(platform::trim(v.get<std::string>()));
  return std::nullopt;
}

Json field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? Json() : *it;
}

bool is_set(const Json& obj, std::string_view key) { return !field(obj, key).is_null(); }

Json qty_json(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return (long long)v;
  return v;
}

std::string local_now(const char* fmt) { return journal_clock().local().format(fmt); }

std::string answer(const Json& value) { return platform::dump_compact(value); }

std::string error_answer(const std::string& text) { return answer(Json{{"error", text}}); }

std::optional<Json> read_journal(std::string* error) {
  fs::path path = _journal_file();
  platform::JsonFile f = platform::read_json_file(path, false);
  switch (f.state) {
    case platform::JsonFileState::missing:
      return Json::array();
    case platform::JsonFileState::unreadable:
      platform::print_line("⚠️ Journal lecture erreur : " + f.error);
      if (error) *error = f.error;
      return std::nullopt;
    case platform::JsonFileState::corrupt:
      // Left in place: the next save moves it aside before writing.
      platform::print_line("⚠️ Journal JSON invalide — reset : " + f.error);
      return Json::array();
    case platform::JsonFileState::ok:
      break;
  }
  if (!f.value.is_array()) {
    platform::print_line("⚠️ Journal corrompu (pas une liste) — reset");
    return Json::array();
  }
  return std::move(f.value);
}

bool change_list_file(const std::string& path, const std::function<bool(Json&)>& change, std::string* error) {
  auto guarded = [&](Json& doc) {
    if (!doc.is_array()) {
      // Valid JSON but not a list: keep it aside rather than write over it.
      auto moved = platform::move_aside(path, journal_clock());
      platform::print_line("⚠️ " + fs::path(path).filename().string() + " ne contient pas une liste — mis de côté : " +
                           (moved ? moved->filename().string() : std::string("échec")));
      if (!moved) throw std::runtime_error("fichier invalide impossible à mettre de côté");
      doc = Json::array();
    }
    return change(doc);
  };
  try {
    return platform::update_json_file(path, Json::array(), guarded, error);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

bool change_journal(const std::function<bool(Json&)>& change, std::string* error) {
  std::string path = _journal_file().string();
  std::string e1;
  if (change_list_file(path, change, &e1)) return true;
  platform::print_line("❌ Journal ÉCRITURE ÉCHOUÉE : " + path + " — " + e1);
  std::string e2;
  if (change_list_file(path, change, &e2)) {
    platform::print_line("⚠️ Journal sauvé en fallback : " + path);
    return true;
  }
  platform::print_line("❌❌ Journal PERDU — ni " + path + " ni " + path + " : " + e2);
  if (error) *error = e2;
  return false;
}

Json* find_entry(Json& list, const std::string& id) {
  for (auto& e : list)
    if (e.is_object() && e.contains("id") && e["id"].is_string() && e["id"].get<std::string>() == id) return &e;
  return nullptr;
}

std::string edit_entry(const std::string& id, const std::function<void(Json&)>& edit, const std::string& missing) {
  bool found = false;
  std::string err;
  const bool ok = change_journal(
      [&](Json& list) {
        Json* e = find_entry(list, id);
        found = e != nullptr;
        if (!e) return false;
        edit(*e);
        (*e)["updated"] = local_now("%Y-%m-%d %H:%M");
        return true;
      },
      &err);
  if (!ok) return error_answer("Écriture du journal impossible : " + err);
  if (!found) return error_answer(missing);
  return answer(Json{{"ok", true}, {"id", id}});
}

}  // namespace journal_detail

// ---- store ----

void set_journal_clock(platform::Clock* clock) { g_clock.store(clock); }

platform::Clock& journal_clock() {
  platform::Clock* c = g_clock.load();
  return c ? *c : platform::system_clock();
}

fs::path _journal_file() {
  fs::path path = DATA_ROOT() / "journal.json";
  static std::once_flag once;
  std::call_once(once, [&] {
    std::error_code ec;
    platform::print_line("📓 Journal    = " + path.string() + " (exists=" + (fs::exists(path, ec) ? "True" : "False") +
                         ")");
  });
  return path;
}

void _ensure_journal_file() {
  fs::path path = _journal_file();
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  bool created = false;
  std::string err;
  bool ok = platform::update_json_file(
      path, Json::array(),
      [&](Json& doc) {
        created = doc.is_array() && doc.empty();
        return created;
      },
      &err);
  if (!ok) {
    platform::print_line("❌ Impossible de créer journal : " + path.string() + " — " + err);
  } else if (created) {
    platform::print_line("📓 Journal créé : " + path.string());
  }
}

Json _load_journal_raw() { return read_journal(nullptr).value_or(Json::array()); }

bool _save_journal_raw(const Json& entries) {
  return change_journal([&](Json& doc) {
    doc = entries.is_array() ? entries : Json::array();
    return true;
  });
}

Json _compute_pnl_r(const Json& pnl, const Json& entry, const Json& stop, const Json& qty) {
  auto p = num(pnl);
  if (!p) return nullptr;
  auto read = [](const Json& v, double& out) {
    if (v.is_null()) {
      out = 0;
      return true;
    }
    auto n = num(v);
    if (!n) return false;
    out = *n;
    return true;
  };
  double en = 0, st = 0, q = 0;
  if (!read(entry, en) || !read(stop, st) || !read(qty, q)) return nullptr;
  double risk = std::fabs(en - st) * q;
  if (!(risk > 0)) return nullptr;
  return platform::round_to(*p / risk, 2);
}

std::optional<std::string> _add_to_journal(const std::string& ticker, const Json& data, const std::string& mode) {
  std::string tk = platform::to_upper_ascii(ticker);
  try {
    Json d = data.is_object() ? data : Json::object();
    std::string id;
    Json entry;
    size_t total = 0;
    std::string err;
    bool ok = change_journal(
        [&](Json& list) {
          do {
            id = new_entry_id();
          } while (find_entry(list, id));
          entry = build_entry(id, ticker, d, mode);
          list.insert(list.begin(), entry);
          if (list.size() > JOURNAL_MAX_ENTRIES) list.erase(list.begin() + JOURNAL_MAX_ENTRIES, list.end());
          total = list.size();
          return true;
        },
        &err);
    if (!ok) throw std::runtime_error(err);
    platform::print_line("📓 Journal +" + tk + " [" + mode + "] id=" + id + " (total=" + std::to_string(total) + ")");
    return id;
  } catch (const std::exception& e) {
    platform::print_line("❌ Erreur journal [" + mode + "] " + tk + " : " + "JournalError: " + e.what());
    return std::nullopt;
  }
}

std::string get_journal() {
  try {
    _ensure_journal_file();
    std::string err;
    auto list = read_journal(&err);
    if (!list) return error_answer(err);
    return answer(*list);
  } catch (const std::exception& e) {
    return error_answer(e.what());
  }
}

std::string update_journal_entry(const std::string& entry_id, const std::string& updates_text) {
  static const char* kEditable[] = {"trade_taken",     "outcome_manual", "pnl",           "pnl_r",
                                    "entry_real",      "exit_real",      "notes",         "post_exit",
                                    "fill_entry",      "fill_exit",      "commission",    "pnl_broker",
                                    "intended_entry",  "intended_stop",  "intended_target", "direction",
                                    "entry_slippage",  "exit_slippage",  "slippage_cost_total"};
  try {
    std::string why;
    auto parsed = platform::parse_json(updates_text, &why);
    if (!parsed || !parsed->is_object()) return error_answer("Mise à jour invalide" + (why.empty() ? "" : " : " + why));
    const Json& up = *parsed;
    return edit_entry(
        entry_id,
        [&](Json& e) {
          std::string legacy = platform::str_or(up, "result", "");
          if ((legacy == "win" || legacy == "loss" || legacy == "breakeven") && !up.contains("outcome_manual")) {
            e["outcome_manual"] = legacy;
          } else if (legacy == "missed") {
            const Json& src = up.contains("trade_taken") ? up : e;
            if (!platform::bool_or(src, "trade_taken", false)) e["result"] = "missed";
          }
          for (const char* k : kEditable)
            if (up.contains(k)) e[k] = up[k];
        },
        "Entrée " + entry_id + " introuvable");
  } catch (const std::exception& e) {
    return error_answer(e.what());
  }
}

std::string delete_journal_entry(const std::string& entry_id) {
  try {
    bool found = false;
    std::string err;
    bool ok = change_journal(
        [&](Json& list) {
          found = false;
          for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->is_object() && platform::str_or(*it, "id", "") == entry_id) {
              list.erase(it);
              found = true;
              break;
            }
          }
          return found;
        },
        &err);
    if (!ok) return error_answer("Écriture du journal impossible : " + err);
    if (!found) return error_answer("Entrée " + entry_id + " introuvable");
    return answer(Json{{"ok", true}});
  } catch (const std::exception& e) {
    return error_answer(e.what());
  }
}

}  // namespace zetrona::core
