#include "brokers/kraken/kraken_rest.hpp"

#include "platform/text.hpp"

#include <algorithm>

namespace zetrona::brokers::kraken {

RestClient::RestClient(platform::Clock& clock, Options options)
    : _clock(clock), _opt(std::move(options)), _http(_opt.base_url, true), _gate(clock, _opt.public_min_interval) {}

void RestClient::set_credentials(const std::string& api_key, const std::string& secret_key) {
  _cred.set(api_key, secret_key);
}

bool RestClient::has_credentials() const { return _cred.has(); }

Json RestClient::send(platform::HttpRequest req, std::chrono::milliseconds timeout) const {
  req.headers.emplace_back("User-Agent", "ZetronaAI/1.0");
  return send_json(_http, std::move(req), timeout);
}

Json RestClient::rest_public(const std::string& path, const Form& params) {
  _gate.pass();
  platform::HttpRequest req;
  req.method = "GET";
  const std::string q = form_encode(params);
  req.path = "/0" + path + (q.empty() ? "" : "?" + q);
  return send(std::move(req), _opt.public_timeout);
}

namespace {
std::string scrubbed(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}
}  // namespace

// The exchange may quote what it was sent in its refusals: the key and the secret never leave
// the client in an answer's texts.
void RestClient::scrub(Json& answer) const {
  if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_array()) return;
  _cred.with([&](const std::string& key, const std::string& secret) {
    for (auto& e : answer["error"])
      if (e.is_string()) e = scrubbed(scrubbed(platform::make_valid_utf8(e.get<std::string>()), key), secret);
  });
}

// Concurrent private calls may reach the exchange out of nonce order; one refused for its nonce
// was not carried out, so it goes again with a fresh nonce (five times at most).
Json RestClient::rest_private(const std::string& path, const Form& body, bool once) {
  Json answer;
  for (int attempt = 0; attempt < 6; ++attempt) {
    answer = private_once(path, body, once);
    scrub(answer);
    if (joined_errors(answer).find("EAPI:Invalid nonce") == std::string::npos) break;
  }
  return answer;
}

Json RestClient::private_once(const std::string& path, const Form& body, bool once) {
  const std::string full = "/0" + path;
  const std::string nonce = nonce_kraken(_clock);
  const std::string post = post_data(body, nonce);
  std::string key, signature;
  _cred.with([&](const std::string& k, const std::string& secret) {
    key = k;
    try {
      signature = sign_kraken(secret, full, post, nonce);
    } catch (const std::exception& e) {
      throw RestError(e.what(), false, 0, true);
    }
  });
  platform::HttpRequest req;
  req.method = "POST";
  req.path = full;
  req.headers = {{"API-Key", key}, {"API-Sign", signature}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = post;
  req.fresh_connection = once;
  return send(std::move(req), _opt.private_timeout);
}

}  // namespace zetrona::brokers::kraken
