/*
 * Answers sendMessage calls as the Telegram Bot API does. The constructor binds one route to a
 * handler that checks the request's form, then applies the scripted mode, then compares the chat
 * id, and only after that stores the message and answers 200. The handler, the mode setter and the
 * readers share one mutex, and the readers return copies, so a test can look while requests
 * arrive.
 */
#include "fakes/fake_telegram.hpp"

#include <nlohmann/json.hpp>

namespace zetrona::testing {

namespace {
ScriptedAnswer answer(int status, std::string body, std::string type = "application/json") {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(type);
  return a;
}
ScriptedAnswer api_error(int code, const std::string& description) {
  nlohmann::ordered_json j = {{"ok", false}, {"error_code", code}, {"description", description}};
  return answer(code, j.dump());
}
}  // namespace

FakeTelegram::FakeTelegram(std::string token, std::string chat_id)
    : _token(std::move(token)), _chat_id(std::move(chat_id)) {
  // The token is checked only through this path; the handler never looks at it.
  _server.on("POST", "/bot" + _token + "/sendMessage", [this](const RecordedRequest& r) { return handle(r); });
}

void FakeTelegram::set_mode(Mode mode) {
  std::lock_guard g(_mu);
  _mode = mode;
}

std::vector<FakeTelegram::Message> FakeTelegram::messages() const {
  std::lock_guard g(_mu);
  return _messages;
}

std::vector<std::string> FakeTelegram::violations() const {
  std::lock_guard g(_mu);
  return _violations;
}

ScriptedAnswer FakeTelegram::handle(const RecordedRequest& req) {
  std::lock_guard g(_mu);
  // Runs while handle holds the mutex, so it takes no lock itself.
  auto bad = [&](const std::string& why) {
    _violations.push_back(why);
    return api_error(400, "Bad Request: " + why);
  };
  if (req.header("Content-Type").find("application/json") != 0) return bad("content type is not JSON");
  // Parsing without exceptions yields a discarded value for broken JSON, which the object check
  // below refuses along with arrays and scalars.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return bad("body is not a JSON object");
  if (!body.contains("chat_id") || !body["chat_id"].is_string()) return bad("chat_id must be text");
  if (!body.contains("text") || !body["text"].is_string() || body["text"].get<std::string>().empty())
    return bad("message text is empty");
  // A missing flag reads as false and is refused too.
  if (body.value("disable_web_page_preview", false) != true) return bad("preview not disabled");
  if (body.contains("parse_mode")) return bad("unexpected parse mode");

  // Scripted failures come after the form checks, so a malformed request is still recorded as a
  // violation in these modes.
  switch (_mode) {
    case Mode::unauthorized:
      return api_error(401, "Unauthorized");
    case Mode::forbidden:
      return api_error(403, "Forbidden: bot can't initiate conversation with a user");
    case Mode::not_json:
      return answer(502, "<html><body>502 Bad Gateway</body></html>", "text/html");
    case Mode::chat_not_found:
      return api_error(400, "Bad Request: chat not found");
    case Mode::ok:
      break;
  }
  if (body["chat_id"].get<std::string>() != _chat_id) return api_error(400, "Bad Request: chat not found");
  // Stored before the reply is built, so the first message gets message_id 1.
  _messages.push_back({body["chat_id"].get<std::string>(), body["text"].get<std::string>()});
  nlohmann::ordered_json ok = {
      {"ok", true},
      {"result", {{"message_id", (int)_messages.size()}, {"chat", {{"id", _chat_id}}}, {"text", body["text"]}}}};
  return answer(200, ok.dump());
}

}  // namespace zetrona::testing
