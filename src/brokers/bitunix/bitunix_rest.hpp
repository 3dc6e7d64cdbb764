// The two request paths to the Bitunix futures REST service: public requests pass one shared gate
// at least 0.11 s apart (the wait runs on the injected clock, with the gate's lock held, so callers
// pass one at a time in the order they came); private requests are signed and never wait on that
// gate. A private body is written once and those exact bytes are both signed and sent.
// Both raise `RestError` on a transport failure, a time-out, HTTP 400 or more, or an answer that
// is not JSON; any decoded answer is returned whatever its `code`.
#pragma once

#include "brokers/bitunix/bitunix_wire.hpp"
#include "brokers/exchange_rest.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <string>

namespace zetrona::brokers::bitunix {

using brokers::RestError;

class RestClient {
 public:
  static constexpr double PUBLIC_MIN_INTERVAL = 0.11;  // `_PUBLIC_MIN_INTERVAL`, seconds

  RestClient(platform::Clock& clock, std::string base_url, std::chrono::milliseconds timeout);

  // Stores the credentials (already trimmed by the caller). Never printed.
  void set_credentials(const std::string& api_key, const std::string& secret_key);
  bool has_credentials() const;
  std::string api_key() const;
  // `text` with every occurrence of the stored key and secret masked.
  std::string scrub(const std::string& text) const;
  // `_sign` of the stored credentials (the private socket's login).
  std::string sign_with(const std::string& nonce, const std::string& timestamp) const;

  // Both raise RestError on an answer that does not read: not JSON, or a `code` that is there but is
  // no whole number in range (0.5, 1e300, null), which says neither success nor refusal.
  Json rest_public(const std::string& method, const std::string& path, const Params& params = {});
  // With `unique_keys`, an answer in which an object holds a key twice raises (it cannot be read
  // with certainty: the position reads use it).
  Json rest_private(const std::string& method, const std::string& path, const Params& params = {},
                    const Json& body = Json(), bool unique_keys = false);

  const std::string& base_url() const { return _http.base_url(); }

 private:
  platform::Clock& _clock;
  platform::HttpClient _http;
  std::chrono::milliseconds _timeout;
  RestCredentials _cred;
  PublicGate _gate;
};

}  // namespace zetrona::brokers::bitunix
