#include "brokers/bitunix/bitunix_rest.hpp"

#include <cmath>

namespace zetrona::brokers::bitunix {

RestClient::RestClient(platform::Clock& clock, std::string base_url, std::chrono::milliseconds timeout)
    : _clock(clock), _http(std::move(base_url)), _timeout(timeout) {}

void RestClient::set_credentials(const std::string& api_key, const std::string& secret_key) {
  std::lock_guard g(_cred_mu);
  _api_key = api_key;
  _secret_key = secret_key;
}

bool RestClient::has_credentials() const {
  std::lock_guard g(_cred_mu);
  return !_api_key.empty() && !_secret_key.empty();
}

std::string RestClient::api_key() const {
  std::lock_guard g(_cred_mu);
  return _api_key;
}

std::string RestClient::sign_with(const std::string& nonce_text, const std::string& timestamp) const {
  std::lock_guard g(_cred_mu);
  return sign(_api_key, _secret_key, nonce_text, timestamp);
}

Json RestClient::send(platform::HttpRequest req) const {
  req.total_timeout = _timeout;
  req.connect_timeout = std::min(_timeout, std::chrono::milliseconds(8000));
  auto res = _http.send(req);
  if (!res.transport_ok()) throw RestError(res.error, res.timed_out, 0);
  if (res.status >= 400) throw RestError("HTTP " + std::to_string(res.status), false, res.status);
  std::string why;
  auto parsed = platform::parse_json(res.body, &why);
  if (!parsed) throw RestError("réponse non JSON (" + why + ")", false, res.status);
  return *parsed;
}

Json RestClient::rest_public(const std::string& method, const std::string& path, const Params& params) {
  {
    std::lock_guard g(_pub_lock);
    double now = _clock.steady_seconds();
    double since = now - _pub_last;
    if (_pub_last > 0 && since < PUBLIC_MIN_INTERVAL)
      _clock.sleep_for(platform::seconds(PUBLIC_MIN_INTERVAL - since));
    _pub_last = _clock.steady_seconds();
    if (_pub_last <= 0) _pub_last = 1e-9;
  }
  platform::HttpRequest req;
  req.method = method;
  std::string q = url_query(params);
  req.path = path + (q.empty() ? "" : "?" + q);
  return send(std::move(req));
}

Json RestClient::rest_private(const std::string& method, const std::string& path, const Params& params,
                              const Json& body) {
  const std::string timestamp = std::to_string(static_cast<long long>(std::floor(_clock.epoch() * 1000.0)));
  const std::string nonce_text = nonce();
  const std::string query = build_query_str(params);
  const std::string body_bytes = body_text(body);
  std::string key, signature;
  {
    std::lock_guard g(_cred_mu);
    key = _api_key;
    signature = sign(_api_key, _secret_key, nonce_text, timestamp, query, body_bytes);
  }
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
  return send(std::move(req));
}

}  // namespace zetrona::brokers::bitunix
