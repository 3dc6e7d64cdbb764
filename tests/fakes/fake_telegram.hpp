// A fake Telegram Bot API on loopback: `POST /bot<token>/sendMessage` with a JSON body. It checks
// the path, the chat id (sent as text), the text and the preview flag, records every message, and
// answers {"ok":true,...} or the API's own error shapes.
#pragma once

#include "fakes/fake_http_server.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace zetrona::testing {

class FakeTelegram {
 public:
  enum class Mode { ok, unauthorized, forbidden, chat_not_found, not_json };

  FakeTelegram(std::string token, std::string chat_id);
  std::string base_url() const { return _server.base_url(); }
  void set_mode(Mode mode);

  struct Message {
    std::string chat_id;
    std::string text;
  };
  // Messages that passed the checks.
  std::vector<Message> messages() const;
  // What was wrong with malformed requests (empty when every request was well-formed).
  std::vector<std::string> violations() const;
  FakeHttpServer& server() { return _server; }

 private:
  ScriptedAnswer handle(const RecordedRequest& req);

  std::string _token, _chat_id;
  mutable std::mutex _mu;
  Mode _mode = Mode::ok;
  std::vector<Message> _messages;
  std::vector<std::string> _violations;
  // Last, so that it stops (and no handler runs) before the messages above are gone.
  FakeHttpServer _server;
};

}  // namespace zetrona::testing
