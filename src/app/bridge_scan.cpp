#include "app/bridge_scan.hpp"

#include "app/startup.hpp"
#include "core/journal.hpp"
#include "core/scan_cache.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <exception>
#include <thread>

namespace zetrona::app {

namespace {

using platform::print_line;

Json arg(const Json& args, size_t i) { return i < args.size() ? args[i] : Json(); }

// A text argument; a missing, null or empty one gives `fallback`.
std::string text_arg(const Json& args, size_t i, const std::string& fallback = "") {
  Json v = arg(args, i);
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  if (v.is_number()) return platform::dump_compact(v);
  return fallback;
}

std::optional<std::string> optional_mode(const Json& args, size_t i) {
  Json v = arg(args, i);
  if (v.is_string() && !platform::trim(v.get<std::string>()).empty()) return platform::trim(v.get<std::string>());
  return std::nullopt;
}

std::string answer(const Json& v) { return platform::dump_compact(v); }

}  // namespace

Json get_from_cache(const std::string& ticker_in, const std::string& mode) {
  const std::string ticker = platform::to_upper_ascii(platform::trim(ticker_in));
  try {
    if (auto cached = core::_cache_get(mode, ticker); cached && !cached->empty()) return *cached;
  } catch (const std::exception&) {
    // a mode the cache does not hold has nothing cached
  }
  for (const Json& e : core::_load_history_raw(mode)) {
    if (!e.is_object() || platform::str_or(e, "ticker", "") != ticker) continue;
    if (!e.contains("data") || !e["data"].is_object()) break;
    try {
      core::_cache_set(mode, ticker, e["data"]);
    } catch (const std::exception&) {
    }
    return e["data"];
  }
  return {{"error", "Aucune donnée en cache pour " + ticker}};
}

Json clear_history(const std::optional<std::string>& mode) {
  std::vector<std::string> modes;
  if (mode && (*mode == "intraday" || *mode == "crypto" || *mode == "forex")) modes = {*mode};
  else modes = {"intraday", "crypto", "forex"};
  for (const std::string& m : modes) {
    std::string error;
    if (core::_clear_history_file(m, &error))
      print_line("🗑️ Historique [" + m + "] vidé : " + core::_history_file(m).string());
    else
      print_line("⚠️ clear_history [" + m + "] : " + error);
  }
  core::clear_scan_cache(mode);
  return {{"ok", true}, {"message", "Historique vidé"}};
}

bool openable_url(const std::string& url) {
  const std::string lower = platform::to_lower_ascii(url);
  if (!platform::starts_with(lower, "http://") && !platform::starts_with(lower, "https://")) return false;
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7F) return false;  // no spaces or control characters
  return url.size() > (platform::starts_with(lower, "https://") ? 8u : 7u);
}

void register_scan_methods(ScannerAPI& api, ScanBridgeOptions options) {
  register_chat_methods(api, options.chat);
  auto opts = std::make_shared<const ScanBridgeOptions>(std::move(options));

  api.add_method("scan_ticker", [&api, opts](const Json& args) {
    const std::string ticker = platform::to_upper_ascii(platform::trim(text_arg(args, 0)));
    const std::string mode = text_arg(args, 1, "intraday");
    const std::string lang = api._get_lang();
    print_line("🔍 Scan lancé : " + ticker + " [" + mode + "] lang=" + lang);
    return api.run_async(page_callbacks::ScanResult, [opts, ticker, mode, lang] {
      std::string result = run_full_scan(ticker, mode, lang, opts->scan);
      print_line("✅ Scan terminé : " + ticker + " [" + mode + "]");
      return result;
    });
  });

  api.add_method("get_history", [](const Json& args) { return core::get_history(text_arg(args, 0, "intraday")); });
  api.add_method("get_journal", [](const Json&) { return core::get_journal(); });
  api.add_method("update_journal_entry", [](const Json& args) {
    Json updates = arg(args, 1);
    return core::update_journal_entry(text_arg(args, 0), updates.is_string() ? updates.get<std::string>() : answer(updates));
  });
  api.add_method("delete_journal_entry", [](const Json& args) { return core::delete_journal_entry(text_arg(args, 0)); });
  api.add_method("export_journal_csv", [](const Json&) { return core::export_journal_csv(); });
  api.add_method("get_journal_stats", [](const Json&) { return core::get_journal_stats(); });

  api.add_method("get_from_cache", [](const Json& args) {
    return answer(get_from_cache(text_arg(args, 0), text_arg(args, 1, "intraday")));
  });
  api.add_method("clear_cache", [](const Json& args) {
    core::clear_scan_cache(optional_mode(args, 0));
    return answer({{"ok", true}, {"message", "Cache vidé"}});
  });
  api.add_method("clear_history", [](const Json& args) { return answer(clear_history(optional_mode(args, 0))); });
  api.add_method("export_journal_pdf", [opts](const Json&) { return export_journal_pdf(opts->pdf); });

  api.add_method("open_risk_calculator", [&api, opts](const Json&) {
    platform::WebViewHost* host = api.host();
    const std::filesystem::path root = opts->assets.empty() ? ASSETS_ROOT() : opts->assets;
    if (host) {
      platform::WindowSpec spec;
      spec.title = "Position Calculator";
      spec.page = root / "ui" / "risk_calculator.html";
      spec.width = 340;
      spec.height = 450;
      spec.resizable = false;
      spec.keep_above = true;
      // The window is made from its own thread; it gets no bridge.
      std::thread([host, spec] {
        try {
          host->open_window(spec, {});
        } catch (const std::exception& e) {
          print_line(std::string("⚠️ Calculateur : ") + e.what());
        }
      }).detach();
    }
    return std::string(R"({"ok": true})");
  });

  api.add_method("open_url", [&api](const Json& args) {
    const std::string url = text_arg(args, 0);
    if (!openable_url(url)) {
      print_line("⚠️ open_url refusé : seules les adresses http et https s'ouvrent");
      return std::string("null");
    }
    if (platform::WebViewHost* host = api.host()) host->open_external(url);
    return std::string("null");
  });

  api.add_method("get_watchlist_data", [](const Json&) { return std::string("[]"); });

  api.add_method("report_bug", [&api, opts](const Json& args) {
    const std::string description = text_arg(args, 0);
    print_line("[BUG_REPORT] *** METHODE APPELEE *** desc=\"" + platform::utf8_cut(description, 30) + "\"");
    return api.run_async_record(page_callbacks::BugReportResult, [&api, opts, description] {
      Json result = send_bug_report(description, opts->bug);
      const bool window = api.window() != nullptr;
      print_line("[BUG_REPORT] Résultat: " + answer(result) + " — window=" + (window ? "OK" : "NONE"));
      print_line(std::string("[BUG_REPORT] Push _onBugReportResult : ") + (window ? "envoyé" : "échec (aucune fenêtre)"));
      return result;
    });
  });
}

}  // namespace zetrona::app
