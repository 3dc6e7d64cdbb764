#include "brokers/exchange_rest.hpp"

#include "platform/json_parse.hpp"

#include <algorithm>

namespace zetrona::brokers {

void RestCredentials::set(const std::string& api_key, const std::string& secret_key) {
  std::lock_guard g(_mu);
  _api_key = api_key;
  _secret_key = secret_key;
}

bool RestCredentials::has() const {
  std::lock_guard g(_mu);
  return !_api_key.empty() && !_secret_key.empty();
}

std::string RestCredentials::api_key() const {
  std::lock_guard g(_mu);
  return _api_key;
}

void PublicGate::pass() {
  std::lock_guard g(_mu);
  const double since = _clock.steady_seconds() - _last;
  if (_last > 0 && since < _min_interval) _clock.sleep_for(platform::seconds(_min_interval - since));
  _last = std::max(_clock.steady_seconds(), 1e-9);
}

Json send_json(const platform::HttpClient& http, platform::HttpRequest req, std::chrono::milliseconds timeout) {
  req.total_timeout = timeout;
  req.connect_timeout = std::min(timeout, std::chrono::milliseconds(8000));
  auto res = http.send(req);
  if (!res.transport_ok()) throw RestError(res.error, res.timed_out, 0);
  if (res.status >= 400) throw RestError("HTTP " + std::to_string(res.status), false, res.status);
  std::string why;
  // A key given twice (two amounts for one asset) leaves the answer in doubt: it does not read.
  auto parsed = platform::parse_json(res.body, platform::ParseOptions{true}, &why);
  if (!parsed) throw RestError("réponse non JSON (" + why + ")", false, res.status);
  return *parsed;
}

}  // namespace zetrona::brokers
