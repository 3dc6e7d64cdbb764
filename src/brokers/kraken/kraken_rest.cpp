#include "brokers/kraken/kraken_rest.hpp"

#include <algorithm>

namespace zetrona::brokers::kraken {

RestClient::RestClient(platform::Clock& clock, Options options)
    : _clock(clock), _opt(std::move(options)), _http(_opt.base_url, true) {}

void RestClient::set_credentials(const std::string& api_key, const std::string& secret_key) {
  std::lock_guard g(_cred_mu);
  _api_key = api_key;
  _secret_key = secret_key;
}

bool RestClient::has_credentials() const {
  std::lock_guard g(_cred_mu);
  return !_api_key.empty() && !_secret_key.empty();
}

Json RestClient::send(platform::HttpRequest req, std::chrono::milliseconds timeout) const {
  req.total_timeout = timeout;
  req.connect_timeout = std::min(timeout, std::chrono::milliseconds(8000));
  req.headers.emplace_back("User-Agent", "ZetronaAI/1.0");
  auto res = _http.send(req);
  if (!res.transport_ok()) throw RestError(res.error, res.timed_out, 0);
  if (res.status >= 400) throw RestError("HTTP " + std::to_string(res.status), false, res.status);
  std::string why;
  auto parsed = platform::parse_json(res.body, &why);
  if (!parsed) throw RestError("réponse non JSON (" + why + ")", false, res.status);
  return *parsed;
}

Json RestClient::rest_public(const std::string& path, const Form& params) {
  {
    std::lock_guard g(_pub_lock);
    const double now = _clock.steady_seconds();
    const double since = now - _pub_last;
    if (_pub_last > 0 && since < _opt.public_min_interval)
      _clock.sleep_for(platform::seconds(_opt.public_min_interval - since));
    _pub_last = std::max(_clock.steady_seconds(), 1e-9);
  }
  platform::HttpRequest req;
  req.method = "GET";
  const std::string q = form_encode(params);
  req.path = "/0" + path + (q.empty() ? "" : "?" + q);
  return send(std::move(req), _opt.public_timeout);
}

// Concurrent private calls may reach the exchange out of nonce order; one refused for its nonce
// was not carried out, so it goes again with a fresh nonce (five times at most).
Json RestClient::rest_private(const std::string& path, const Form& body, bool once) {
  Json answer;
  for (int attempt = 0; attempt < 6; ++attempt) {
    answer = private_once(path, body, once);
    if (joined_errors(answer).find("EAPI:Invalid nonce") == std::string::npos) break;
  }
  return answer;
}

Json RestClient::private_once(const std::string& path, const Form& body, bool once) {
  const std::string full = "/0" + path;
  const std::string nonce = nonce_kraken(_clock);
  const std::string post = post_data(body, nonce);
  std::string key, signature;
  {
    std::lock_guard g(_cred_mu);
    key = _api_key;
    try {
      signature = sign_kraken(_secret_key, full, post, nonce);
    } catch (const std::exception& e) {
      throw RestError(e.what(), false, 0);
    }
  }
  platform::HttpRequest req;
  req.method = "POST";
  req.path = full;
  req.headers = {{"API-Key", key}, {"API-Sign", signature}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = post;
  req.fresh_connection = once;
  return send(std::move(req), _opt.private_timeout);
}

}  // namespace zetrona::brokers::kraken
