// Reconciliation of journal trades with the broker's fills report: signed slippage, the split of
// the entry cost into spread and execution, decision-to-fill latency, fill status, the broker's
// P&L in place of the estimate, and R. Also the reconciliation list and the post-mortem mark.
#include "core/journal.hpp"

#include "core/journal_detail.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace zetrona::core {

using namespace journal_detail;
using platform::round_to;

namespace {

bool is_short_dir(const std::string& direction) {
  return platform::to_lower_ascii(platform::trim(direction)) == "short";
}

// A number from the report as stored on the entry (numeric text becomes a number).
Json stored_number(const Json& v) {
  if (v.is_number()) return num(v) ? v : Json();
  auto n = num(v);
  return n ? Json(*n) : Json();
}

std::string shown(const Json& v) {
  if (v.is_null()) return "—";
  if (v.is_number_float()) return platform::format_number(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

Json leg_of(const Json& fills, const char* key) {
  Json leg = field(fills, key);
  return leg.is_object() ? leg : Json();
}

}  // namespace

Json _compute_slippage(const std::string& direction, OptNum intended_entry, OptNum fill_entry, OptNum intended_exit,
                       OptNum fill_exit, OptNum qty) {
  Json out = {{"entry_slippage", nullptr},      {"entry_slippage_pct", nullptr}, {"entry_slippage_total", nullptr},
              {"exit_slippage", nullptr},       {"exit_slippage_pct", nullptr},  {"exit_slippage_total", nullptr},
              {"slippage_cost_total", nullptr}};
  bool is_short = is_short_dir(direction);
  OptNum q;
  if (qty && *qty != 0) q = std::fabs(*qty);
  double cost = 0;
  bool any_leg = false;
  auto leg = [&](const char* name, OptNum intended, OptNum fill, bool entry_leg) {
    if (!intended || !fill || *intended == 0 || *fill == 0) return;
    double raw = *fill - *intended;
    std::string n = name;
    out[n + "_slippage"] = round_to(raw, 4);
    out[n + "_slippage_pct"] = round_to(raw / *intended * 100.0, 3);
    if (q) out[n + "_slippage_total"] = round_to(raw * *q, 2);
    // Cost of the leg: paying more to buy or getting less to sell loses money.
    bool buying = entry_leg != is_short;
    cost += buying ? raw : -raw;
    any_leg = true;
  };
  leg("entry", intended_entry, fill_entry, true);
  leg("exit", intended_exit, fill_exit, false);
  if (q && any_leg) out["slippage_cost_total"] = round_to(cost * *q, 2);
  return out;
}

Json _compute_attribution(const std::string& direction, OptNum signal_entry, OptNum posted_limit, OptNum fill_entry,
                          OptNum intended_qty, OptNum filled_qty, OptNum t0_epoch, OptNum t1_epoch, OptNum t1_wall) {
  Json out = {{"spread_cost", nullptr}, {"fill_vs_limit_cost", nullptr}, {"latency_ms", nullptr},
              {"latency_sec", nullptr}, {"fill_status", nullptr},        {"filled_qty", nullptr}};
  double sign = is_short_dir(direction) ? -1.0 : 1.0;
  OptNum intended;
  if (intended_qty && *intended_qty != 0) intended = *intended_qty;
  if (filled_qty) {
    out["filled_qty"] = qty_json(*filled_qty);
    if (*filled_qty <= 0) {
      out["fill_status"] = "MISS";
    } else if (intended && *filled_qty < 0.999 * *intended) {
      out["fill_status"] = "PARTIAL";
    } else {
      out["fill_status"] = "FILLED";
    }
  }
  if (t0_epoch) {
    // The broker may stamp fills in a mislabelled zone; the wall-clock reading catches that.
    for (OptNum t1 : {t1_epoch, t1_wall}) {
      if (!t1) continue;
      double ms = (*t1 - *t0_epoch) * 1000.0;
      if (ms >= 0 && ms <= 1'800'000) {
        out["latency_ms"] = round_to(ms, 1);
        out["latency_sec"] = round_to(ms / 1000.0, 3);
        break;
      }
    }
  }
  OptNum cost_qty;
  if (filled_qty) {
    if (*filled_qty > 0) cost_qty = *filled_qty;
  } else {
    cost_qty = intended;
  }
  if (signal_entry && posted_limit && cost_qty)
    out["spread_cost"] = round_to((*posted_limit - *signal_entry) * *cost_qty * sign, 2);
  if (fill_entry && posted_limit && cost_qty)
    out["fill_vs_limit_cost"] = round_to((*fill_entry - *posted_limit) * *cost_qty * sign, 2);
  return out;
}

std::string update_journal_fills(const std::string& entry_id, const Json& fills_in, const std::string& direction) {
  Json fills = fills_in;
  if (fills.is_string()) fills = platform::parse_json(fills_in.get<std::string>()).value_or(Json());
  if (!fills.is_object()) return error_answer("fills invalide");
  try {
    bool is_short = is_short_dir(direction);
    Json entry_leg = leg_of(fills, is_short ? "sells" : "buys");
    Json exit_leg = leg_of(fills, is_short ? "buys" : "sells");
    Json fill_entry = entry_leg.is_object() ? stored_number(field(entry_leg, "avg_price")) : Json();
    Json fill_exit = exit_leg.is_object() ? stored_number(field(exit_leg, "avg_price")) : Json();
    Json qty = entry_leg.is_object()  ? stored_number(field(entry_leg, "qty"))
               : exit_leg.is_object() ? stored_number(field(exit_leg, "qty"))
                                      : Json();
    Json filled = entry_leg.is_object() ? stored_number(field(entry_leg, "qty")) : Json(0);
    if (filled.is_null()) filled = 0;

    bool found = false;
    Json slippage, attribution, result;
    std::vector<std::string> lines;
    std::string err;
    bool ok = change_journal(
        [&](Json& list) {
          lines.clear();
          Json* ep = find_entry(list, entry_id);
          found = ep != nullptr;
          if (!ep) return false;
          Json& e = *ep;

          // Quantity guard: a report larger than the position mixes the fills of several trades.
          OptNum expected = num(field(e, "intended_qty"));
          if (!expected) expected = num(field(e, "filled_qty"));
          OptNum reported = num(qty);
          bool overscoped = expected && reported && *reported > 1.05 * *expected;
          e["fills_overscoped"] = overscoped;
          if (overscoped) {
            lines.push_back("⚠️ update_journal_fills " + entry_id + " : get_fills a rendu " + shown(qty) +
                            " actions pour une position de " + shown(qty_json(*expected)) +
                            " — prix moyens et P&L broker IGNORÉS (fills mélangés entre plusieurs trades)");
          } else if (!expected) {
            lines.push_back("ℹ️ update_journal_fills " + entry_id +
                            " : intended_qty absent — garde d'invariant de quantité NON évaluée (" + shown(qty) +
                            " actions reçues)");
          }

          e["fill_entry"] = fill_entry;
          e["fill_exit"] = fill_exit;
          e["commission"] = field(fills, "commission");
          e["pnl_broker"] = stored_number(field(fills, "realized_pnl"));
          e["fills_source"] = field(fills, "broker");
          if (!platform::trim(direction).empty()) e["direction"] = direction;

          if (!overscoped) {
            // The creation estimate is the signal price or the posted limit; a price typed by the
            // trader is never replaced.
            if (num(fill_entry)) {
              Json cur = field(e, "entry_real");
              OptNum c = num(cur);
              bool estimate = cur.is_null() || (cur.is_string() && platform::trim(cur.get<std::string>()).empty()) ||
                              (c && (c == num(field(e, "intended_entry")) || c == num(field(e, "posted_limit"))));
              if (estimate) e["entry_real"] = fill_entry;
            }
            if (num(fill_exit)) {
              Json cur = field(e, "exit_real");
              if (cur.is_null() || (cur.is_string() && platform::trim(cur.get<std::string>()).empty()))
                e["exit_real"] = fill_exit;
            }
          }

          std::string label = platform::str_or(e, "result", "");
          if (label.empty()) label = platform::str_or(e, "verdict_title", "");
          label = platform::to_upper_ascii(label);
          Json intended_exit;
          if (platform::contains(label, "STOP") || platform::contains(label, "KILL")) {
            intended_exit = field(e, "intended_stop");
          } else if (platform::contains(label, "TARGET") || platform::contains(label, "TP")) {
            intended_exit = field(e, "intended_target");
          }
          e["intended_exit"] = intended_exit;

          slippage = _compute_slippage(direction, num(field(e, "intended_entry")), num(fill_entry), num(intended_exit),
                                       num(fill_exit), num(qty));
          for (auto& [k, v] : slippage.items()) e[k] = v;

          OptNum posted = num(field(e, "posted_limit"));
          if (!posted) posted = num(fill_entry);
          attribution = _compute_attribution(direction, num(field(e, "intended_entry")), posted, num(fill_entry),
                                             num(field(e, "intended_qty")), num(filled), num(field(e, "t0_epoch")),
                                             num(field(fills, "entry_fill_time")),
                                             num(field(fills, "entry_fill_time_wall")));
          for (auto& [k, v] : attribution.items()) e[k] = v;

          OptNum slip_total = num(e["slippage_cost_total"]);
          e["execution_slippage_cost"] =
              slip_total ? Json(round_to(*slip_total - num(e["spread_cost"]).value_or(0.0), 2)) : Json();

          OptNum broker_pnl = num(e["pnl_broker"]);
          bool broker_truth = !overscoped && broker_pnl && platform::str_or(e, "fill_status", "") != "MISS";
          if (broker_truth) {
            // The first estimate is kept across repeated reconciliations.
            if (field(e, "pnl_zetrona").is_null()) e["pnl_zetrona"] = field(e, "pnl");
            OptNum est = num(e["pnl_zetrona"]);
            e["pnl_diff"] = est ? Json(round_to(*broker_pnl - *est, 2)) : Json();
            e["pnl"] = round_to(*broker_pnl, 2);
            e["pnl_source"] = "broker";
            e["unconfirmed_close"] = false;
          }

          Json r_entry = is_set(e, "entry_real") ? e["entry_real"] : field(e, "intended_entry");
          Json r_qty = is_set(e, "filled_qty") ? e["filled_qty"] : field(e, "intended_qty");
          Json r = _compute_pnl_r(field(e, "pnl"), r_entry, field(e, "intended_stop"), r_qty);
          if (!r.is_null()) e["pnl_r"] = r;
          e["updated"] = local_now("%Y-%m-%d %H:%M");

          std::string line = "📓 Fills réconciliés id=" + entry_id + " entry=" + shown(fill_entry) +
                             " exit=" + shown(fill_exit) + " status=" + shown(e["fill_status"]) +
                             " lat=" + shown(e["latency_ms"]) + "ms spread=" + shown(e["spread_cost"]) +
                             " exec_slip=" + shown(e["execution_slippage_cost"]);
          if (platform::str_or(e, "pnl_source", "") == "broker")
            line += "   💰 P&L broker=" + shown(e["pnl"]) + " (Zetrona estimait " + shown(field(e, "pnl_zetrona")) +
                    ", écart " + shown(field(e, "pnl_diff")) + ")";
          line += "   ⏱️  T0=" + shown(field(e, "t0_epoch")) + " T1_asis=" + shown(field(fills, "entry_fill_time")) +
                  " T1_wall=" + shown(field(fills, "entry_fill_time_wall")) +
                  " → latence retenue=" + shown(e["latency_ms"]) + "ms";
          lines.push_back(line);
          return true;
        },
        &err);
    if (!ok) {
      platform::print_line("❌ update_journal_fills " + entry_id + " : " + err);
      return error_answer("Écriture du journal impossible : " + err);
    }
    if (!found) return error_answer("Entrée " + entry_id + " introuvable");
    for (const auto& l : lines) platform::print_line(l);
    return answer(Json{{"ok", true}, {"id", entry_id}, {"slippage", slippage}, {"attribution", attribution}});
  } catch (const std::exception& e) {
    platform::print_line("❌ update_journal_fills " + entry_id + " : " + e.what());
    return error_answer(e.what());
  }
}

std::string get_entries_needing_reconcile(bool today_only) {
  try {
    _ensure_journal_file();
    std::string err;
    auto list = read_journal(&err);
    if (!list) return error_answer(err);
    std::string today = local_now("%Y-%m-%d");
    Json out = Json::array();
    for (const auto& e : *list) {
      if (!e.is_object() || platform::get_bool(e, "trade_taken") != true) continue;
      std::string source = platform::str_or(e, "source", "");
      if (source != "jorvane" && source != "zetrona_ai") continue;
      if (today_only && platform::str_or(e, "date", "") != today) continue;
      bool unconfirmed = platform::get_bool(e, "unconfirmed_close") == true;
      if (platform::str_or(e, "pnl_source", "") == "broker" && !unconfirmed) continue;
      if (!is_set(e, "t0_epoch")) continue;
      std::string dir = platform::str_or(e, "direction", "");
      out.push_back({{"id", field(e, "id")},
                     {"ticker", field(e, "ticker")},
                     {"t0_epoch", e["t0_epoch"]},
                     {"direction", dir.empty() ? "long" : dir},
                     {"unconfirmed_close", unconfirmed}});
    }
    return answer(out);
  } catch (const std::exception& e) {
    return error_answer(e.what());
  }
}

std::string mark_postmortem_done(const std::string& entry_id, const Json& pm_in) {
  try {
    Json pm = pm_in;
    if (pm.is_string()) pm = platform::parse_json(pm_in.get<std::string>()).value_or(Json::object());
    if (!pm.is_object()) pm = Json::object();
    return edit_entry(
        entry_id,
        [&](Json& e) {
          for (const char* k : {"post_verdict", "post_analysis", "post_error_type", "post_bias_flag"})
            e[k] = field(pm, k);
          e["post_mortem_done"] = true;
        },
        "Entree " + entry_id + " introuvable");
  } catch (const std::exception& e) {
    return error_answer(e.what());
  }
}

}  // namespace zetrona::core
