// What the exchange REST clients share below their wire formats: the error a request raises, the
// stored credentials, the gate that spaces public requests, and one send that applies the
// time-outs and decodes the answer. Signing, paths and bodies stay each venue's own.
#pragma once

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zetrona::brokers {

class RestError : public std::runtime_error {
 public:
  RestError(const std::string& what, bool timed_out, int status, bool not_sent = false)
      : std::runtime_error(what), _timed_out(timed_out), _status(status), _not_sent(not_sent) {}
  // The answer did not come in time: the request may have been carried out.
  bool timed_out() const { return _timed_out; }
  int status() const { return _status; }
  // The request never left (it could not be built or signed). Every other error leaves an order
  // in doubt: a gateway's 502 or 504, a page that is not the venue's JSON and a cut body all come
  // after the venue may have carried it out.
  bool not_sent() const { return _not_sent; }

 private:
  bool _timed_out;
  int _status;
  bool _not_sent;
};

// An API key and its secret (already trimmed by the caller), read under one lock. Never printed.
class RestCredentials {
 public:
  void set(const std::string& api_key, const std::string& secret_key);
  bool has() const;
  std::string api_key() const;
  // Runs `f(api_key, secret_key)` with the lock held and answers what it answers.
  template <class F>
  auto with(F&& f) const {
    std::lock_guard g(_mu);
    return f(_api_key, _secret_key);
  }

 private:
  mutable std::mutex _mu;
  std::string _api_key, _secret_key;
};

// Public requests pass one at a time, at least `min_interval` seconds apart. The wait runs on the
// injected clock with the gate held, so callers pass in the order they came.
class PublicGate {
 public:
  PublicGate(platform::Clock& clock, double min_interval) : _clock(clock), _min_interval(min_interval) {}
  void pass();

 private:
  platform::Clock& _clock;
  double _min_interval;
  std::mutex _mu;
  double _last = 0.0;  // steady seconds when the last request passed
};

// Sends `req` with `timeout` in all (connecting within 8 s at most) and answers the decoded body.
// Raises `RestError` on a transport failure, a time-out, HTTP 400 or more, or a body that is not
// JSON (a key given twice in one object included); any decoded answer is returned whatever it says.
Json send_json(const platform::HttpClient& http, platform::HttpRequest req, std::chrono::milliseconds timeout);

}  // namespace zetrona::brokers
