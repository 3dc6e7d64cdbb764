// The desktop window with its web view, behind one small interface (GTK 3 + WebKitGTK on Linux;
// a Windows build hosts WebView2 behind the same calls). Page scripts reach the program through
// the one bridge object `ScannerAPI`, injected at document start into the program's own pages
// only; each call hands the method name and its arguments to the window's bridge handler and
// returns a Promise of the handler's JSON answer. Any other address opens in the user's browser.
// Script evaluation may be asked from any thread: it is carried to the GUI thread, which alone
// touches the web view.
#pragma once

#include "platform/json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::platform {

namespace fs = std::filesystem;

// One open page window. Calls after the window closed do nothing.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Evaluates `script` in the page (any thread; errors stay inside the page).
  virtual void evaluate_js(std::string script) = 0;
  virtual bool closed() const = 0;
};

struct WindowSpec {
  std::string title;
  fs::path page;  // an HTML file of the program's own page folder
  int width = 880;
  int height = 920;
  bool resizable = true;
  bool maximized = false;
  bool keep_above = false;  // stays above the other windows
  fs::path icon;  // optional
};

// The answer to one bridge call: `ok` with the method's JSON text, or not ok with an error text
// (the page's Promise is rejected). May be called once, from any thread.
using BridgeReply = std::function<void(bool ok, std::string value)>;
// Receives each bridge call of a page: the method name and the JSON array of its arguments.
using BridgeHandler = std::function<void(const std::string& method, const Json& args, BridgeReply reply)>;

struct FileFilter {
  std::string name;                   // "Images"
  std::vector<std::string> patterns;  // "*.png", "*.jpg"
};

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // Connects to the display. Answers false (and `error`) when there is none.
  virtual bool init(std::string* error) = 0;
  // A modal information box without owner window; returns once it is closed (GUI thread, before
  // or instead of the loop). False when it could not be shown.
  virtual bool show_message_box(const std::string& caption, const std::string& text) = 0;
  // Opens a window on one of the program's own pages with the bridge handler (any thread). An empty
  // handler opens the page without any bridge object.
  virtual std::shared_ptr<PageWindow> open_window(const WindowSpec& spec, BridgeHandler bridge) = 0;
  // Evaluates `script` in every open window (any thread).
  virtual void evaluate_in_all(std::string script) = 0;
  // The native open-file dialog; waits for the trader's choice (any thread but the GUI thread,
  // which the dialog needs). `multiple`: several files may be chosen. The chosen files in the
  // dialog's order; empty when cancelled.
  virtual std::vector<fs::path> open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                                 bool multiple = false) = 0;
  // Opens an address in the user's default browser.
  virtual void open_external(const std::string& url) = 0;
  // Runs the GUI loop on the calling (main) thread until the last window closes.
  virtual void run() = 0;
  // Ends the loop (any thread).
  virtual void quit() = 0;
};

struct WebViewConfig {
  fs::path storage_dir;  // persistent storage of the web view (cookies, local storage, cache)
  fs::path pages_dir;    // the program's own pages: only these get the bridge
  bool devtools = false;
};

// The true when `uri` is a file inside `pages_dir` (the one test of "our own page").
bool is_own_page(const std::string& uri, const fs::path& pages_dir);
// `path` as a file:// address, each byte outside the unreserved set percent-encoded.
std::string file_uri(const fs::path& path);

// The WebKitGTK host (library zetrona_webview; only the program itself links it).
std::unique_ptr<WebViewHost> make_webview_host(const WebViewConfig& config);

}  // namespace zetrona::platform
