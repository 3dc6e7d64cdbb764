#include "brokers/bitunix/bitunix_rest.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace zetrona::brokers::bitunix {

namespace {
// An envelope whose `code` is there but is no whole number in range (0.5, 1e300, null) says neither
// success nor refusal: it is an answer that does not read, as a cut body is, and an order it
// answers is in doubt.
Json checked(Json answer, int status) {
  if (answer.is_object() && answer.contains("code") && !envelope_code(answer))
    throw RestError("réponse illisible (code " + platform::utf8_cut(answer["code"].dump(), 40) + ")", false, status);
  return answer;
}
}  // namespace

RestClient::RestClient(platform::Clock& clock, std::string base_url, std::chrono::milliseconds timeout)
    : _clock(clock), _http(std::move(base_url)), _timeout(timeout), _gate(clock, PUBLIC_MIN_INTERVAL) {}

void RestClient::set_credentials(const std::string& api_key, const std::string& secret_key) {
  _cred.set(api_key, secret_key);
}

bool RestClient::has_credentials() const { return _cred.has(); }

std::string RestClient::api_key() const { return _cred.api_key(); }

std::string RestClient::scrub(const std::string& text) const {
  return _cred.with([&](const std::string& key, const std::string& secret) {
    std::string out = text;
    for (const std::string* s : {&key, &secret}) {
      if (s->size() < 4) continue;  // too short to tell from ordinary text
      for (size_t at = out.find(*s); at != std::string::npos; at = out.find(*s, at + 3)) out.replace(at, s->size(), "***");
    }
    return out;
  });
}

std::string RestClient::sign_with(const std::string& nonce_text, const std::string& timestamp) const {
  return _cred.with([&](const std::string& key, const std::string& secret) {
    return sign(key, secret, nonce_text, timestamp);
  });
}

Json RestClient::rest_public(const std::string& method, const std::string& path, const Params& params) {
  _gate.pass();
  platform::HttpRequest req;
  req.method = method;
  std::string q = url_query(params);
  req.path = path + (q.empty() ? "" : "?" + q);
  return checked(send_json(_http, std::move(req), _timeout), 200);
}

Json RestClient::rest_private(const std::string& method, const std::string& path, const Params& params,
                              const Json& body, bool unique_keys) {
  const std::string timestamp = std::to_string(static_cast<long long>(std::floor(_clock.epoch() * 1000.0)));
  const std::string nonce_text = nonce();
  const std::string query = build_query_str(params);
  const std::string body_bytes = body_text(body);
  std::string key, signature;
  _cred.with([&](const std::string& k, const std::string& secret) {
    key = k;
    signature = sign(k, secret, nonce_text, timestamp, query, body_bytes);
  });
  platform::HttpRequest req;
  req.method = method;
  std::string q = url_query(params);
  req.path = path + (q.empty() ? "" : "?" + q);
  req.headers = {{"api-key", key},
                 {"nonce", nonce_text},
                 {"timestamp", timestamp},
                 {"sign", signature},
                 {"Content-Type", "application/json"}};
  req.body = body_bytes;
  if (!unique_keys) return checked(send_json(_http, std::move(req), _timeout), 200);  // status below 400
  // The same send as `send_json`, keeping the text to look for a key given twice.
  req.total_timeout = _timeout;
  req.connect_timeout = std::min(_timeout, std::chrono::milliseconds(8000));
  auto res = _http.send(req);
  if (!res.transport_ok()) throw RestError(res.error, res.timed_out, 0);
  if (res.status >= 400) throw RestError("HTTP " + std::to_string(res.status), false, res.status);
  std::string why;
  auto parsed = platform::parse_json(res.body, &why);
  if (!parsed) throw RestError("réponse non JSON (" + why + ")", false, res.status);
  if (has_duplicate_keys(res.body)) throw RestError("réponse ambiguë (clé en double)", false, res.status);
  return checked(std::move(*parsed), res.status);
}

}  // namespace zetrona::brokers::bitunix
