// A page window that records every script pushed to it, and a web-view host that records the
// windows it opens, the addresses it gives to the browser and the scripts sent to every window.
#pragma once

#include "platform/webview_host.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::app::test {

class RecordingWindow final : public platform::PageWindow {
 public:
  void evaluate_js(std::string script) override {
    std::lock_guard g(mu);
    scripts.push_back(std::move(script));
  }
  bool closed() const override { return false; }
  std::vector<std::string> taken() {
    std::lock_guard g(mu);
    return scripts;
  }
  void clear() {
    std::lock_guard g(mu);
    scripts.clear();
  }
  std::mutex mu;
  std::vector<std::string> scripts;
};

class RecordingHost final : public platform::WebViewHost {
 public:
  bool init(std::string*) override { return true; }
  bool show_message_box(const std::string&, const std::string&) override { return true; }
  std::shared_ptr<platform::PageWindow> open_window(const platform::WindowSpec& spec,
                                                    platform::BridgeHandler bridge) override {
    std::lock_guard g(mu);
    opened.push_back({spec, static_cast<bool>(bridge)});
    return std::make_shared<RecordingWindow>();
  }
  void evaluate_in_all(std::string script) override {
    std::lock_guard g(mu);
    every.push_back(std::move(script));
  }
  // Answers `chosen` (empty: cancelled) and records the filters and whether several were allowed.
  std::vector<std::filesystem::path> open_file_dialog(const std::string&, const std::vector<platform::FileFilter>& filters,
                                                      bool multiple) override {
    std::lock_guard g(mu);
    dialogs.push_back({filters.empty() ? std::vector<std::string>{} : filters.front().patterns, multiple});
    return chosen;
  }
  void open_external(const std::string& url) override {
    std::lock_guard g(mu);
    external.push_back(url);
  }
  void run() override {}
  void quit() override {}
  std::mutex mu;
  std::vector<std::pair<platform::WindowSpec, bool>> opened;  // the spec, and whether it had a bridge
  std::vector<std::string> external;
  std::vector<std::string> every;
  std::vector<std::filesystem::path> chosen;                   // the dialog's answer
  std::vector<std::pair<std::vector<std::string>, bool>> dialogs;  // patterns, several allowed
};

}  // namespace zetrona::app::test
