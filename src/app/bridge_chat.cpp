#include "app/bridge_chat.hpp"

#include "app/bridge_context.hpp"
#include "app/scanner_chart.hpp"
#include "platform/digest.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace zetrona::app {

namespace {

using platform::print_line;

bool is_alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string mime_of(const std::filesystem::path& file) {
  const std::string ext = platform::to_lower_ascii(file.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

std::string megabytes(std::uintmax_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

std::string command_ticker(const std::string& command) {
  std::vector<std::string> runs;
  std::string cur;
  for (char c : command) {
    if (is_alnum_ascii(c)) {
      cur += c;
      if (cur.size() == 10) {
        runs.push_back(cur);
        cur.clear();
      }
    } else if (!cur.empty()) {
      runs.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) runs.push_back(cur);
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    const std::string lower = platform::to_lower_ascii(*it);
    bool reserved = false;
    for (const char* w : RESERVED) reserved = reserved || lower == w;
    if (!reserved) return platform::to_upper_ascii(*it);
  }
  return "TICKER";
}

Json chart_images(const Json& arg) {
  Json v = arg;
  if (v.is_string()) v = platform::parse_json(v.get<std::string>()).value_or(Json());
  if (v.is_object()) return Json::array({v});
  if (v.is_array()) return v;
  return Json::array();
}

Json image_attachments(const std::vector<std::filesystem::path>& chosen) {
  if (chosen.empty()) return Json();
  Json out = Json::array();
  for (size_t i = 0; i < chosen.size() && i < 2; ++i) {
    const auto& file = chosen[i];
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) throw std::runtime_error("Image illisible : " + file.filename().string());
    if (size > IMAGE_MAX_BYTES)
      return {{"error", "Image trop lourde : " + file.filename().string() + " (" + megabytes(size) + " Mo) — " +
                            megabytes(IMAGE_MAX_BYTES) + " Mo maximum par image."}};
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::runtime_error("Image illisible : " + file.filename().string());
    out.push_back({{"path", file.string()},
                   {"filename", file.filename().string()},
                   {"b64", platform::base64_encode(bytes)},
                   {"mime", mime_of(file)}});
  }
  return out;
}

void register_chat_methods(ScannerAPI& api, ChatBridgeOptions options) {
  auto opts = std::make_shared<const ChatBridgeOptions>(std::move(options));

  api.add_method("execute_command", [&api, opts](const Json& args) {
    const std::string command = platform::trim(arg_text(args, 0));
    const std::string mode = arg_text(args, 1, "intraday").empty() ? "intraday" : arg_text(args, 1, "intraday");
    const std::string lang = api._get_lang();
    const std::string ticker = command_ticker(command);
    print_line("⚡ Commande : " + command + " | Ticker : " + ticker + " [" + mode + "]");
    return api.run_async(page_callbacks::CmdResult, [opts, command, ticker, mode, lang] {
      std::string result = run_command(command, ticker, mode, lang, opts->command);
      print_line("✅ Commande terminée : " + command);
      return result;
    });
  });

  api.add_method("analyze_chart", [&api](const Json& args) {
    const Json images = chart_images(arg_at(args, 0));
    const std::string question = arg_text(args, 1);
    const std::string lang = arg_opt_text(args, 2).value_or(api._get_lang());
    const size_t n = images.size();
    print_line("📊 Analyse chart (" + std::to_string(n) + " image" + (n > 1 ? "s" : "") +
               ") — question: " + platform::utf8_cut(question, 60));
    return api.run_async(page_callbacks::ChartResult, [images, question, lang] {
      return run_chart_analysis(images, question, lang);
    });
  });

  api.add_method("open_image_dialog", [&api](const Json&) {
    platform::WebViewHost* host = api.host();
    if (!host) return std::string("null");
    const std::vector<platform::FileFilter> filters = {
        {"Image Files (*.png;*.jpg;*.jpeg)", {"*.png", "*.jpg", "*.jpeg", "*.PNG", "*.JPG", "*.JPEG"}}};
    return platform::dump_compact(image_attachments(host->open_file_dialog("Choisir un ou deux charts", filters, true)));
  });
}

}  // namespace zetrona::app
