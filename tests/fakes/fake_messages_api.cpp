#include "fakes/fake_messages_api.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <optional>

namespace zetrona::testing {

namespace {
FakeJson usage_json(const FakeUsage& u) {
  FakeJson j = {{"input_tokens", u.input},
                {"cache_creation_input_tokens", u.cache_write},
                {"cache_read_input_tokens", u.cache_read},
                {"output_tokens", u.output}};
  if (u.web_search_requests >= 0) j["server_tool_use"] = {{"web_search_requests", u.web_search_requests}};
  return j;
}

FakeJson message(FakeJson content, const FakeUsage& u) {
  return {{"type", "message"},
          {"role", "assistant"},
          {"content", std::move(content)},
          {"stop_reason", "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", usage_json(u)}};
}
}  // namespace

FakeMessagesApi::FakeMessagesApi(std::string api_key) : _key(std::move(api_key)) {
  _models = {"claude-sonnet-4-6", "claude-sonnet-4-5", "claude-haiku-4-5-20251001", "claude-opus-4-1"};
  _http.on("POST", "/v1/messages", [this](const RecordedRequest& r) { return handle(r); });
  _http.on("GET", "/v1/models", [this](const RecordedRequest& r) { return list_models(r); });
}

// The account's model list, newest first as the service pages it (one page here).
ScriptedAnswer FakeMessagesApi::list_models(const RecordedRequest& req) {
  ScriptedAnswer a;
  if (req.header("x-api-key") != _key) {
    a.status = 401;
    a.body = error_body("authentication_error", "invalid x-api-key").dump();
    return a;
  }
  if (req.header("anthropic-version").empty()) {
    a.status = 400;
    a.body = error_body("invalid_request_error", "anthropic-version: header is required").dump();
    return a;
  }
  std::lock_guard g(_mu);
  FakeJson data = FakeJson::array();
  for (const auto& id : _models)
    data.push_back({{"type", "model"}, {"id", id}, {"display_name", id}, {"created_at", "2025-05-14T00:00:00Z"}});
  FakeJson page = {{"data", data},
                   {"has_more", false},
                   {"first_id", data.empty() ? FakeJson() : data.front()["id"]},
                   {"last_id", data.empty() ? FakeJson() : data.back()["id"]}};
  a.body = page.dump();
  return a;
}

void FakeMessagesApi::set_known_models(std::set<std::string> models) {
  std::lock_guard g(_mu);
  _models = std::move(models);
}

void FakeMessagesApi::push_text(const std::string& text, FakeUsage usage) {
  push_answer(message(FakeJson::array({{{"type", "text"}, {"text", text}}}), usage));
}

FakeJson FakeMessagesApi::search_blocks(int i) {
  std::string id = "srvtoolu_" + std::to_string(i);
  return FakeJson::array(
      {{{"type", "server_tool_use"}, {"id", id}, {"name", "web_search"}, {"input", {{"query", "news " + std::to_string(i)}}}},
       {{"type", "web_search_tool_result"},
        {"tool_use_id", id},
        {"content", FakeJson::array({{{"type", "web_search_result"},
                                      {"url", "https://example.com/" + std::to_string(i)},
                                      {"title", "Result"},
                                      {"encrypted_content", "EqgfCioIARgBIiQ3"},
                                      {"page_age", "April 30, 2025"}}})}}});
}

void FakeMessagesApi::push_search_then_text(const std::string& text, int searches, FakeUsage usage) {
  FakeJson content = FakeJson::array();
  for (int i = 0; i < searches; ++i)
    for (auto& b : search_blocks(i)) content.push_back(b);
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  usage.web_search_requests = searches;
  push_answer(message(std::move(content), usage));
}

void FakeMessagesApi::push_content(FakeJson content, FakeUsage usage) { push_answer(message(std::move(content), usage)); }

void FakeMessagesApi::push_text_around_searches(const std::string& before, int searches, const std::string& after,
                                                FakeUsage usage) {
  FakeJson content = FakeJson::array({{{"type", "text"}, {"text", before}}});
  for (int i = 0; i < searches; ++i)
    for (auto& b : search_blocks(i)) content.push_back(b);
  content.push_back({{"type", "text"}, {"text", after}});
  usage.web_search_requests = searches;
  push_answer(message(std::move(content), usage));
}

void FakeMessagesApi::push_answer(FakeJson msg) {
  std::lock_guard g(_mu);
  Scripted s;
  s.message = std::move(msg);
  _script.push_back(std::move(s));
}

FakeJson FakeMessagesApi::error_body(const std::string& type, const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

void FakeMessagesApi::push_error(int status, const std::string& type, const std::string& message) {
  push_raw(status, error_body(type, message).dump());
}

void FakeMessagesApi::push_raw(int status, const std::string& body, const std::string& content_type) {
  std::lock_guard g(_mu);
  Scripted s;
  s.status = status;
  s.raw = body;
  s.content_type = content_type;
  _script.push_back(std::move(s));
}

void FakeMessagesApi::push_stall() {
  std::lock_guard g(_mu);
  Scripted s;
  s.stall = true;
  _script.push_back(std::move(s));
}

std::vector<FakeMessagesApi::Received> FakeMessagesApi::received() const {
  std::lock_guard g(_mu);
  return _received;
}

std::vector<std::string> FakeMessagesApi::models_asked() const {
  std::lock_guard g(_mu);
  return _models_asked;
}

std::vector<std::string> FakeMessagesApi::refused() const {
  std::lock_guard g(_mu);
  return _refused;
}

namespace {

constexpr size_t kImageMaxBase64 = 5 * 1024 * 1024;  // the service's limit on one image's base64 text

// The bytes of a padded standard base64 text, or nothing when it does not decode.
std::optional<std::string> decode_base64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The media type that the image's first bytes show.
std::string sniffed_type(const std::string& b) {
  if (b.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  if (b.rfind("\x89PNG\r\n\x1A\n", 0) == 0) return "image/png";
  if (b.rfind("GIF87a", 0) == 0 || b.rfind("GIF89a", 0) == 0) return "image/gif";
  if (b.size() >= 12 && b.rfind("RIFF", 0) == 0 && b.compare(8, 4, "WEBP") == 0) return "image/webp";
  return "";
}

// The service's checks of one message's content blocks.
std::string check_blocks(const FakeJson& content, size_t m) {
  for (size_t i = 0; i < content.size(); ++i) {
    const FakeJson& b = content[i];
    const std::string at = "messages." + std::to_string(m) + ".content." + std::to_string(i);
    if (!b.is_object() || !b.contains("type") || !b["type"].is_string()) return at + ".type: Field required";
    const std::string type = b["type"];
    if (type == "text") {
      if (!b.contains("text") || !b["text"].is_string()) return at + ".text.text: Field required";
      if (b["text"].get<std::string>().empty()) return at + ".text: text content blocks must be non-empty";
      continue;
    }
    if (type != "image") return at + ".type: Input tag '" + type + "' does not match any of the expected tags";
    if (!b.contains("source") || !b["source"].is_object()) return at + ".image.source: Field required";
    const FakeJson& s = b["source"];
    if (s.value("type", "") != "base64") return at + ".image.source: Input tag does not match the expected tags";
    const std::string media = s.contains("media_type") && s["media_type"].is_string() ? s["media_type"].get<std::string>() : "";
    if (media != "image/jpeg" && media != "image/png" && media != "image/gif" && media != "image/webp")
      return at + ".image.source.base64.media_type: Input should be 'image/jpeg', 'image/png', 'image/gif' or 'image/webp'";
    if (!s.contains("data") || !s["data"].is_string()) return at + ".image.source.base64.data: Field required";
    const std::string data = s["data"];
    if (data.size() > kImageMaxBase64)
      return at + ".image.source.base64: image exceeds 5 MB maximum: " + std::to_string(data.size()) + " bytes > " +
             std::to_string(kImageMaxBase64) + " bytes";
    auto bytes = decode_base64(data);
    if (!bytes) return at + ".image.source.base64.data: invalid base64 data";
    if (sniffed_type(*bytes) != media)
      return at + ".image.source.base64.data: Image does not match the provided media type " + media;
  }
  return "";
}

}  // namespace

// The checks of the service, in its order: authentication, version header, body.
std::string FakeMessagesApi::check(const RecordedRequest& req, const FakeJson& body, int& status,
                                   std::string& type) const {
  status = 400;
  type = "invalid_request_error";
  if (req.header("x-api-key") != _key) {
    status = 401;
    type = "authentication_error";
    return "invalid x-api-key";
  }
  if (req.header("anthropic-version") != "2023-06-01") return "anthropic-version: header is required";
  if (req.header("content-type").rfind("application/json", 0) != 0) return "content-type must be application/json";
  if (!body.is_object()) return "body: not a JSON object";
  if (!body.contains("model") || !body["model"].is_string()) return "model: Field required";
  if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer() || body["max_tokens"].get<long long>() < 1)
    return "max_tokens: Field required";
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
    return "messages: at least one message is required";
  for (size_t i = 0; i < body["messages"].size(); ++i) {
    const auto& m = body["messages"][i];
    if (!m.is_object() || !m.contains("role") || !m.contains("content")) return "messages: invalid message";
    if (m["role"] != "user" && m["role"] != "assistant") return "messages.role: invalid";
    if (!m["content"].is_string() && !m["content"].is_array()) return "messages.content: invalid";
    if (m["content"].is_array()) {
      if (m["content"].empty()) return "messages." + std::to_string(i) + ": all messages must have non-empty content";
      if (std::string p = check_blocks(m["content"], i); !p.empty()) return p;
    }
  }
  if (body["messages"][0]["role"] != "user") return "messages: first message must use the \"user\" role";
  if (body.contains("system")) {
    const auto& s = body["system"];
    if (s.is_array()) {
      for (const auto& b : s) {
        if (!b.is_object() || b.value("type", "") != "text" || !b.contains("text") || !b["text"].is_string())
          return "system: blocks must be text blocks";
        if (b["text"].get<std::string>().empty()) return "system: text content blocks must be non-empty";
        if (b.contains("cache_control") && b["cache_control"] != FakeJson{{"type", "ephemeral"}})
          return "system.cache_control: invalid";
      }
    } else if (!s.is_string()) {
      return "system: invalid";
    }
  }
  if (body.contains("tools")) {
    if (!body["tools"].is_array()) return "tools: must be a list";
    for (const auto& t : body["tools"]) {
      if (!t.is_object() || t.value("type", "") != "web_search_20250305" || t.value("name", "") != "web_search")
        return "tools: unknown tool";
      if (t.contains("max_uses") && (!t["max_uses"].is_number_integer() || t["max_uses"].get<long long>() < 1))
        return "tools.max_uses: must be at least 1";
    }
  }
  if (!_models.count(body["model"].get<std::string>())) {
    status = 404;
    type = "not_found_error";
    return "model: " + body["model"].get<std::string>();
  }
  return "";
}

ScriptedAnswer FakeMessagesApi::handle(const RecordedRequest& req) {
  FakeJson body = FakeJson::parse(req.body, nullptr, false);
  std::lock_guard g(_mu);
  if (body.is_object() && body.contains("model") && body["model"].is_string()) _models_asked.push_back(body["model"]);
  int status = 0;
  std::string type;
  std::string problem = check(req, body, status, type);
  ScriptedAnswer ans;
  if (!problem.empty()) {
    _refused.push_back(problem);
    ans.status = status;
    ans.body = error_body(type, problem).dump();
    return ans;
  }
  _received.push_back({body, req});
  Scripted s;
  if (!_script.empty()) {
    s = std::move(_script.front());
    _script.pop_front();
  } else {
    s.message = message(FakeJson::array({{{"type", "text"}, {"text", "ok"}}}), FakeUsage{});
  }
  ans.status = s.status;
  ans.content_type = s.content_type;
  ans.headers.push_back({"request-id", "req_" + std::to_string(++_ids)});
  if (s.stall) {
    ans.hold = true;
    return ans;
  }
  if (!s.raw.empty() || s.status != 200) {
    ans.body = s.raw;
    return ans;
  }
  FakeJson m = s.message;
  if (m.is_object()) {
    FakeJson out = {{"id", "msg_" + std::to_string(++_ids)}};
    for (auto it = m.begin(); it != m.end(); ++it) out[it.key()] = it.value();
    if (!out.contains("model")) out["model"] = body["model"];
    m = out;
  }
  ans.body = m.dump();
  return ans;
}

}  // namespace zetrona::testing
