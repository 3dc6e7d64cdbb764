// A fake Anthropic Messages API on 127.0.0.1: checks every request the way the service does
// (`x-api-key`, `anthropic-version`, the JSON body: model, max_tokens, system blocks, tools,
// messages), answers unknown models with 404, lists the known models on `GET /v1/models`, and otherwise plays scripted answers in the
// service's own shapes (messages with text and web-search blocks and a usage record, or errors).
#pragma once

#include "fakes/fake_http_server.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zetrona::testing {

using FakeJson = nlohmann::ordered_json;

struct FakeUsage {
  long long input = 100;
  long long output = 50;
  long long cache_read = 0;
  long long cache_write = 0;
  long long web_search_requests = -1;  // -1: no server_tool_use record
};

class FakeMessagesApi {
 public:
  explicit FakeMessagesApi(std::string api_key = "sk-ant-api03-TESTKEY-0123456789");
  std::string base_url() const { return _http.base_url(); }
  const std::string& api_key() const { return _key; }

  // Models that exist; any other answers 404 not_found_error.
  void set_known_models(std::set<std::string> models);

  // Scripted answers, used in order; when none is left, a text answer "ok".
  void push_text(const std::string& text, FakeUsage usage = {});
  // A web search (server_tool_use + web_search_tool_result) before the text, counted in usage.
  void push_search_then_text(const std::string& text, int searches, FakeUsage usage = {});
  void push_answer(FakeJson message);  // a full message body (model filled in when missing)
  // A message with these content blocks (any types: a tool call first, text around searches).
  void push_content(FakeJson content, FakeUsage usage = {});
  // Text, then `searches` web searches (each a server_tool_use and its result), then more text.
  void push_text_around_searches(const std::string& before, int searches, const std::string& after,
                                 FakeUsage usage = {});
  // The search blocks of one web search, as the service places them in an answer.
  static FakeJson search_blocks(int index);
  void push_error(int status, const std::string& type, const std::string& message);
  void push_raw(int status, const std::string& body, const std::string& content_type = "application/json");
  void push_stall();  // accepts the request and never answers (until the fake is destroyed)

  struct Received {
    FakeJson body;
    RecordedRequest request;
  };
  // Requests that passed the checks (the ones an answer was played for).
  std::vector<Received> received() const;
  // Requests refused by the checks, with the reason.
  std::vector<std::string> refused() const;
  size_t requests() const { return _http.requests_to("/v1/messages").size(); }
  // The model named by every request, refused ones included.
  std::vector<std::string> models_asked() const;

  static FakeJson error_body(const std::string& type, const std::string& message);

 private:
  struct Scripted {
    int status = 200;
    FakeJson message;  // 200 answers
    std::string raw;   // when not empty: sent as is
    std::string content_type = "application/json";
    bool stall = false;
  };
  ScriptedAnswer handle(const RecordedRequest& req);
  ScriptedAnswer list_models(const RecordedRequest& req);
  std::string check(const RecordedRequest& req, const FakeJson& body, int& status, std::string& type) const;

  std::string _key;
  mutable std::mutex _mu;
  std::set<std::string> _models;
  std::deque<Scripted> _script;
  std::vector<Received> _received;
  std::vector<std::string> _refused;
  std::vector<std::string> _models_asked;
  int _ids = 0;
  // Last, so that it stops (and no handler runs) before the script and records above are gone.
  FakeHttpServer _http;
};

}  // namespace zetrona::testing
