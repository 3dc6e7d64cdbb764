#include "app/scanner_api.hpp"

#include "core/config_manager.hpp"
#include "platform/print.hpp"

#include <exception>
#include <stdexcept>

namespace zetrona::app {

std::string escape_template_literal(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + 16);
  for (size_t i = 0; i < json_text.size(); ++i) {
    char c = json_text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '`') {
      out += "\\`";
    } else if (c == '$' && i + 1 < json_text.size() && json_text[i + 1] == '{') {
      out += "\\${";
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string push_script(const PageCallback& cb, std::string_view json_text) {
  std::string call = std::string("window.") + cb.name + "(";
  switch (cb.arg) {
    case PushArg::text:
      call += "`" + escape_template_literal(json_text) + "`";
      break;
    case PushArg::object:
      call += json_text;
      break;
    case PushArg::none:
      break;
  }
  call += ")";
  if (cb.guarded) return std::string("if(typeof window.") + cb.name + "==='function')" + call;
  return call;
}

Json worker_error_record(const std::string& what) {
  std::string message = "Erreur interne : " + what;
  return Json{{"ok", false}, {"success", false}, {"error", message}, {"message", message}};
}

ScannerAPI::ScannerAPI(platform::Executor* workers) : _workers(workers) {
  if (!_workers) {
    static auto* daemon = new platform::DaemonExecutor("bridge");
    _workers = daemon;
  }
}

void ScannerAPI::set_window(std::shared_ptr<platform::PageWindow> window) {
  std::lock_guard g(_mu);
  _window = std::move(window);
}

void ScannerAPI::set_host(platform::WebViewHost* host) {
  std::lock_guard g(_mu);
  _host = host;
}

platform::WebViewHost* ScannerAPI::host() const {
  std::lock_guard g(_mu);
  return _host;
}

std::shared_ptr<platform::PageWindow> ScannerAPI::window() const {
  std::lock_guard g(_mu);
  return _window;
}

void ScannerAPI::add_method(const std::string& name, Method method) {
  std::lock_guard g(_mu);
  _methods[name] = std::move(method);
}

void ScannerAPI::wrap_method(const std::string& name,
                             std::function<std::string(const Method& inner, const Json& args)> wrapper) {
  std::lock_guard g(_mu);
  auto it = _methods.find(name);
  if (it == _methods.end()) return;
  Method inner = it->second;
  it->second = [inner, wrapper = std::move(wrapper)](const Json& args) { return wrapper(inner, args); };
}

bool ScannerAPI::has_method(const std::string& name) const {
  std::lock_guard g(_mu);
  return _methods.count(name) > 0;
}

std::vector<std::string> ScannerAPI::method_names() const {
  std::lock_guard g(_mu);
  std::vector<std::string> names;
  for (const auto& [name, m] : _methods) names.push_back(name);
  return names;
}

std::string ScannerAPI::call(const std::string& name, const Json& args) {
  Method m;
  {
    std::lock_guard g(_mu);
    auto it = _methods.find(name);
    if (it == _methods.end()) throw std::invalid_argument("méthode inconnue : " + name);
    m = it->second;
  }
  return m(args.is_array() ? args : Json::array());
}

platform::BridgeHandler ScannerAPI::handler() {
  return [this](const std::string& method, const Json& args, platform::BridgeReply reply) {
    _workers->post([this, method, args, reply = std::move(reply)] {
      try {
        reply(true, call(method, args));
      } catch (const std::exception& e) {
        platform::eprint_line("[ScannerAPI] " + method + " : " + e.what());
        reply(false, e.what());
      } catch (...) {
        reply(false, "erreur inconnue");
      }
    });
  };
}

std::string ScannerAPI::run_async(const PageCallback& cb, std::function<std::string()> work) {
  _workers->post([this, cb, work = std::move(work)] {
    std::string result;
    try {
      result = work();
    } catch (const std::exception& e) {
      platform::eprint_line(std::string("[ScannerAPI] ") + cb.name + " : " + e.what());
      result = platform::dump_compact(worker_error_record(e.what()));
    } catch (...) {
      platform::eprint_line(std::string("[ScannerAPI] ") + cb.name + " : erreur inconnue");
      result = platform::dump_compact(worker_error_record("erreur inconnue"));
    }
    push(cb, result);
  });
  return ASYNC_ANSWER;
}

std::string ScannerAPI::run_async_pushing(std::function<void()> work) {
  _workers->post([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      platform::eprint_line(std::string("[ScannerAPI] ") + e.what());
    } catch (...) {
      platform::eprint_line("[ScannerAPI] erreur inconnue");
    }
  });
  return ASYNC_ANSWER;
}

std::string ScannerAPI::run_async_record(const PageCallback& cb, std::function<Json()> work) {
  return run_async(cb, [work = std::move(work)] { return platform::dump_compact(work()); });
}

void ScannerAPI::push(const PageCallback& cb, std::string_view json_text) {
  std::string script = push_script(cb, json_text);
  std::shared_ptr<platform::PageWindow> window;
  platform::WebViewHost* host;
  {
    std::lock_guard g(_mu);
    window = _window;
    host = _host;
  }
  if (!window) return;
  if (cb.target == PushTarget::every && host) {
    host->evaluate_in_all(std::move(script));
    return;
  }
  window->evaluate_js(std::move(script));
}

void ScannerAPI::push_record(const PageCallback& cb, const Json& record) { push(cb, platform::dump_compact(record)); }

void ScannerAPI::push_engine_status(std::string_view status_text) { push(page_callbacks::JvStatusEvent, status_text); }

void ScannerAPI::push_refresh_status() { push(page_callbacks::JvRefreshStatus, {}); }

std::string ScannerAPI::_get_lang() const {
  auto read = core::read_config();
  if (read.state != core::ConfigState::ok) return "fr";
  auto lang = platform::get_string(read.value, "lang");
  return lang && !lang->empty() ? *lang : "fr";
}

}  // namespace zetrona::app
