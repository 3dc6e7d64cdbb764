// The two request paths to the Kraken spot REST service. Public requests are GETs that pass one
// gate per adapter at least 1.05 s apart (the wait runs on the injected clock with the gate held,
// so callers pass one at a time in the order they came); private requests are signed POSTs that
// never wait on it. The post data is written once, with `nonce` last, and those exact bytes are
// both signed and sent. Both raise `RestError` on a transport failure, a time-out, HTTP 400 or
// more, or an answer that is not JSON; any decoded answer is returned, refusals included.
#pragma once

#include "brokers/exchange_rest.hpp"
#include "brokers/kraken/kraken_wire.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <string>

namespace zetrona::brokers::kraken {

using brokers::RestError;

class RestClient {
 public:
  static constexpr double PUBLIC_MIN_INTERVAL = 1.05;  // `_PUBLIC_MIN_INTERVAL`, seconds

  struct Options {
    std::string base_url;                         // up to, without, "/0"
    std::chrono::milliseconds public_timeout{10000};
    std::chrono::milliseconds private_timeout{15000};
    double public_min_interval = PUBLIC_MIN_INTERVAL;
  };

  RestClient(platform::Clock& clock, Options options);

  // Stores the credentials (already trimmed by the caller). Never printed.
  void set_credentials(const std::string& api_key, const std::string& secret_key);
  bool has_credentials() const;

  // GET "/0" + path with `params` as the query.
  Json rest_public(const std::string& path, const Form& params = {});
  // POST "/0" + path. `once`: the request must never go twice (an order): a fresh connection
  // that the transport never replays.
  Json rest_private(const std::string& path, const Form& body = {}, bool once = false);

 private:
  Json send(platform::HttpRequest req, std::chrono::milliseconds timeout) const;
  void scrub(Json& answer) const;
  Json private_once(const std::string& path, const Form& body, bool once);

  platform::Clock& _clock;
  Options _opt;
  platform::HttpClient _http;
  RestCredentials _cred;
  PublicGate _gate;
};

}  // namespace zetrona::brokers::kraken
