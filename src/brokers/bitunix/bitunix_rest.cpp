#include "brokers/bitunix/bitunix_rest.hpp"

#include <cmath>

namespace zetrona::brokers::bitunix {

RestClient::RestClient(platform::Clock& clock, std::string base_url, std::chrono::milliseconds timeout)
    : _clock(clock), _http(std::move(base_url)), _timeout(timeout), _gate(clock, PUBLIC_MIN_INTERVAL) {}

void RestClient::set_credentials(const std::string& api_key, const std::string& secret_key) {
  _cred.set(api_key, secret_key);
}

bool RestClient::has_credentials() const { return _cred.has(); }

std::string RestClient::api_key() const { return _cred.api_key(); }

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
  return send_json(_http, std::move(req), _timeout);
}

Json RestClient::rest_private(const std::string& method, const std::string& path, const Params& params,
                              const Json& body) {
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
  return send_json(_http, std::move(req), _timeout);
}

}  // namespace zetrona::brokers::bitunix
