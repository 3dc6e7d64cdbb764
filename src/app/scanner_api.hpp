// The bridge `ScannerAPI`: the one object whose methods the page scripts call. Every method answers
// JSON text. A synchronous method answers its result; an asynchronous one answers
// `{"__async": true}` at once, runs its work on a worker of its own and pushes the result to its
// page callback (`window.<callback>(`<JSON>`)`, escaped for a template literal). Pushes before
// `set_window` are skipped. Each area of methods registers itself with `add_method`.
#pragma once

#include "app/page_callbacks.hpp"
#include "platform/json.hpp"
#include "platform/threads.hpp"
#include "platform/webview_host.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zetrona::app {

inline constexpr const char* ASYNC_ANSWER = R"({"__async": true})";

// The text of a push argument: every backslash doubled, every backtick and every "${" escaped.
std::string escape_template_literal(std::string_view json_text);
// The script of one push: `window.<name>(`<escaped>`)`, the object-literal or no-argument forms,
// preceded by `if(typeof window.<name>==='function')` for a guarded callback.
std::string push_script(const PageCallback& cb, std::string_view json_text = {});

class ScannerAPI {
 public:
  // A method gets the JSON array of the page's arguments and answers JSON text.
  using Method = std::function<std::string(const Json& args)>;

  explicit ScannerAPI(platform::Executor* workers = nullptr);  // null: one daemon thread per call

  void set_window(std::shared_ptr<platform::PageWindow> window);
  // The host of the windows (extra windows, file dialog, pushes to every window).
  void set_host(platform::WebViewHost* host);
  platform::WebViewHost* host() const;
  std::shared_ptr<platform::PageWindow> window() const;

  void add_method(const std::string& name, Method method);
  // Replaces a registered method by `wrapper`, which receives the method it replaces.
  void wrap_method(const std::string& name, std::function<std::string(const Method& inner, const Json& args)> wrapper);
  bool has_method(const std::string& name) const;
  std::vector<std::string> method_names() const;  // in name order
  // Runs one call. An unknown method or an error escaping the method throws (the page's call fails).
  std::string call(const std::string& name, const Json& args);
  // The host's bridge handler: each call runs on a worker so the window never waits on it.
  platform::BridgeHandler handler();

  // The asynchronous frame: runs `work` on a new worker and pushes its JSON text to `cb`; a work
  // that throws pushes an error record (`ok`/`success` false, `error` and `message`) instead.
  std::string run_async(const PageCallback& cb, std::function<std::string()> work);
  std::string run_async_record(const PageCallback& cb, std::function<Json()> work);
  // A work that makes its own pushes (several callbacks, in its order); an error it lets escape
  // goes to standard error and pushes nothing.
  std::string run_async_pushing(std::function<void()> work);

  // Page pushes (any thread). Without a window they do nothing.
  void push(const PageCallback& cb, std::string_view json_text);
  void push_record(const PageCallback& cb, const Json& record);
  // The engine's status record (its text) after an engine event, and its refresh after a
  // finalised trade.
  void push_engine_status(std::string_view status_text);
  void push_refresh_status();

  // The `lang` setting, "fr" when absent or when the settings cannot be read.
  std::string _get_lang() const;

 private:
  platform::Executor* _workers;
  mutable std::mutex _mu;
  std::shared_ptr<platform::PageWindow> _window;
  platform::WebViewHost* _host = nullptr;
  std::map<std::string, Method, std::less<>> _methods;
};

// The error record pushed when an asynchronous work fails.
Json worker_error_record(const std::string& what);

}  // namespace zetrona::app
