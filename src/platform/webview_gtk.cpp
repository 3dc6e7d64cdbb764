// The WebKitGTK window host. Every GTK and WebKit call runs on the GUI thread; other threads reach
// it through `on_gui`, which queues the call on the default main context.
#include "platform/webview_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <mutex>

namespace zetrona::platform {

namespace {

constexpr const char* kHandlerName = "zetrona";

// The bridge object of the program's pages: every property is a method whose call posts
// {method, args} to the program and answers a Promise of the method's JSON text.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.ScannerAPI) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zetrona;
  if (!handler) return;
  var call = function (method, args) {
    return handler.postMessage(JSON.stringify({ method: method, args: args }));
  };
  var api = new Proxy({}, {
    get: function (_target, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () { return call(name, Array.prototype.slice.call(arguments)); };
    },
    set: function () { return false; },
    defineProperty: function () { return false; }
  });
  Object.defineProperty(window, 'ScannerAPI', { value: api, writable: false, configurable: false });
})();)JS";

void on_gui(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkHost;

class GtkPageWindow final : public PageWindow, public std::enable_shared_from_this<GtkPageWindow> {
 public:
  GtkPageWindow(GtkHost* host, BridgeHandler bridge) : _host(host), _bridge(std::move(bridge)) {}
  void evaluate_js(std::string script) override {
    if (_closed) return;
    on_gui([self = shared_from_this(), script = std::move(script)] {
      if (self->_closed || !self->_view) return;
      webkit_web_view_evaluate_javascript(self->_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  bool closed() const override { return _closed; }

  GtkHost* _host;
  BridgeHandler _bridge;
  GtkWidget* _window = nullptr;
  WebKitWebView* _view = nullptr;
  std::atomic<bool> _closed{false};
};

// One pending reply of a bridge call; answered once, on the GUI thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> done{false};
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    // The last holder may be a worker: the references are let go on the GUI thread.
    on_gui([r = reply, c = context] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  void answer(bool ok, const std::string& text) {
    if (ok) {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
  }
};

class GtkHost final : public WebViewHost {
 public:
  explicit GtkHost(WebViewConfig config) : _config(std::move(config)) {}

  bool init(std::string* error) override {
    if (_ready) return true;
    if (!gtk_init_check(nullptr, nullptr)) {
      if (error) *error = "aucun affichage disponible";
      return false;
    }
    _ready = true;
    return true;
  }

  bool show_message_box(const std::string& caption, const std::string& text) override {
    if (!init(nullptr)) return false;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
  }

  std::shared_ptr<PageWindow> open_window(const WindowSpec& spec, BridgeHandler bridge) override {
    auto win = std::make_shared<GtkPageWindow>(this, std::move(bridge));
    std::promise<void> opened;
    auto done = opened.get_future();
    on_gui([this, win, spec, &opened] {
      create(*win, spec);
      opened.set_value();
    });
    done.wait();
    return win;
  }

  void evaluate_in_all(std::string script) override {
    std::vector<std::shared_ptr<GtkPageWindow>> wins;
    {
      std::lock_guard g(_mu);
      wins = _windows;
    }
    for (auto& w : wins) w->evaluate_js(script);
  }

  std::vector<fs::path> open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                         bool multiple) override {
    auto work = [title, filters, multiple]() -> std::vector<fs::path> {
      GtkFileChooserNative* dlg =
          gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Ouvrir", "_Annuler");
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple ? TRUE : FALSE);
      for (const auto& f : filters) {
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, f.name.c_str());
        for (const auto& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), ff);
      }
      std::vector<fs::path> chosen;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
        for (GSList* it = names; it; it = it->next) {
          chosen.emplace_back(static_cast<const char*>(it->data));
          g_free(it->data);
        }
        g_slist_free(names);
      }
      g_object_unref(dlg);
      return chosen;
    };
    if (g_main_context_is_owner(g_main_context_default())) return work();
    std::promise<std::vector<fs::path>> result;
    auto fut = result.get_future();
    on_gui([&] { result.set_value(work()); });
    return fut.get();
  }

  void open_external(const std::string& url) override {
    on_gui([url] {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        if (err) g_error_free(err);
      }
    });
  }

  void run() override {
    {
      std::lock_guard g(_mu);
      if (_windows.empty()) return;
    }
    _running = true;
    gtk_main();
    _running = false;
  }

  void quit() override {
    on_gui([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  WebKitWebContext* context() {
    if (_context) return _context;
    std::string data = (_config.storage_dir / "data").string(), cache = (_config.storage_dir / "cache").string();
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    _context = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    std::string cookies = (_config.storage_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(_context), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return _context;
  }

  void create(GtkPageWindow& win, const WindowSpec& spec) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (win._bridge) {  // a window opened without a bridge gets no bridge object at all
      std::string allow = file_uri(_config.pages_dir) + "/*";
      const char* allow_list[] = {allow.c_str(), nullptr};
      WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
      g_signal_connect(ucm, "script-message-with-reply-received::zetrona", G_CALLBACK(&GtkHost::on_message), &win);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, _config.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "user-content-manager", ucm,
                                              "settings", settings, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    win._view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
    if (!_config.devtools) g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    win._window = window;
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    if (!spec.resizable) gtk_widget_set_size_request(view, spec.width, spec.height);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.keep_above);
    std::error_code icon_ec;
    if (!spec.icon.empty() && fs::exists(spec.icon, icon_ec)) gtk_window_set_icon_from_file(GTK_WINDOW(window), spec.icon.c_str(), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkHost::on_destroy), &win);
    if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
    {
      std::lock_guard g(_mu);
      _windows.push_back(win.shared_from_this());
      _all.push_back(win.shared_from_this());
    }
    webkit_web_view_load_uri(win._view, file_uri(spec.page).c_str());
    gtk_widget_show_all(window);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<GtkPageWindow*>(data);
    win->_closed = true;
    win->_view = nullptr;
    GtkHost* host = win->_host;
    bool last;
    {
      std::lock_guard g(host->_mu);
      std::erase_if(host->_windows, [win](const auto& w) { return w.get() == win; });
      last = host->_windows.empty();
    }
    if (last && gtk_main_level() > 0) gtk_main_quit();
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* win = static_cast<GtkPageWindow*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    const char* uri = win->_view ? webkit_web_view_get_uri(win->_view) : nullptr;
    if (!uri || !is_own_page(uri, win->_host->_config.pages_dir)) {
      pending->answer(false, "pont refusé pour cette page");
      return TRUE;
    }
    std::optional<Json> msg;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      msg = parse_json(text);
      g_free(text);
    }
    if (!msg || !msg->is_object() || !(*msg)["method"].is_string() || !(*msg)["args"].is_array()) {
      pending->answer(false, "appel du pont mal formé");
      return TRUE;
    }
    BridgeReply answer = [pending](bool ok, std::string text) {
      if (pending->done.exchange(true)) return;
      on_gui([pending, ok, text = std::move(text)] { pending->answer(ok, text); });
    };
    win->_bridge((*msg)["method"].get<std::string>(), (*msg)["args"], std::move(answer));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* host = static_cast<GtkHost*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(target, host->_config.pages_dir)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Anything else never loads here; an address the trader followed opens in the browser.
    webkit_policy_decision_ignore(decision);
    bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    webkit_navigation_action_is_user_gesture(action);
    bool web = target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0 || target.rfind("mailto:", 0) == 0;
    if (followed && web) host->open_external(target);
    return TRUE;
  }

  WebViewConfig _config;
  bool _ready = false;
  std::atomic<bool> _running{false};
  WebKitWebContext* _context = nullptr;
  std::mutex _mu;
  std::vector<std::shared_ptr<GtkPageWindow>> _windows;  // open
  std::vector<std::shared_ptr<GtkPageWindow>> _all;      // ever opened (signal data stays valid)
};

}  // namespace

std::unique_ptr<WebViewHost> make_webview_host(const WebViewConfig& config) { return std::make_unique<GtkHost>(config); }

}  // namespace zetrona::platform
