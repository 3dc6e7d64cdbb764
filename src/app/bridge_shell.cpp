#include "app/bridge_shell.hpp"

#include "app/startup.hpp"
#include "core/config_manager.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

namespace zetrona::app {

namespace {
constexpr size_t kPageLineMax = 4000;  // code points of one page line in the log

Json arg(const Json& args, size_t i) { return i < args.size() ? args[i] : Json(); }

// One log line from the page: valid UTF-8, no line breaks of its own, cut.
std::string page_line(const Json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : platform::dump_compact(value);
  text = platform::utf8_cut(text, kPageLineMax);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}
}  // namespace

void register_shell_methods(ScannerAPI& api) {
  api.add_method("get_app_info", [&api](const Json&) {
    Json cfg = core::load_config();
    const Availability& av = availability();
    Json info = {{"title", window_title(cfg)},
                 {"app_version", platform::trim(platform::str_or(cfg, "app_version", ""))},
                 {"lang", api._get_lang()},
                 {"ib_available", av.ib},
                 {"oanda_available", av.oanda},
                 {"econ_cal_available", av.econ_cal}};
    return platform::dump_compact(info);
  });
  api.add_method("ping", [](const Json& args) {
    return platform::dump_compact(Json{{"ok", true}, {"echo", arg(args, 0)}});
  });
  api.add_method("ping_async", [&api](const Json& args) {
    Json payload = arg(args, 0);
    return api.run_async_record(page_callbacks::PingResult,
                                [payload] { return Json{{"ok", true}, {"echo", payload}}; });
  });
  api.add_method("log_from_page", [](const Json& args) {
    std::string level = page_line(arg(args, 0));
    if (level != "error" && level != "warn") level = "info";
    platform::print_line("[UI] [" + level + "] " + page_line(arg(args, 1)));
    return std::string("{\"ok\": true}");
  });
}

}  // namespace zetrona::app
