// HTTP(S) client on libcurl. The caller gives the base address (tests point it at loopback), each
// request has a connect and a total time-out, TLS peer verification is always on, and an error text
// never holds the address, a header or a body (a token may sit in any of them).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zetrona::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // appended to the client's base address ("/v1/messages?x=1")
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
};

struct HttpResponse {
  int status = 0;          // 0 when no answer came
  std::string body;
  Headers headers;         // names in lower case
  std::string error;       // French transport error; empty when an answer came
  bool timed_out = false;
  bool transport_ok() const { return error.empty(); }
  std::optional<std::string> header(const std::string& name) const;
};

class HttpClient {
 public:
  explicit HttpClient(std::string base_url = "");
  const std::string& base_url() const { return _base; }
  void set_base_url(std::string base) { _base = std::move(base); }
  HttpResponse send(const HttpRequest& req) const;
  HttpResponse get(const std::string& path, Headers headers = {}) const;
  HttpResponse post_json(const std::string& path, const std::string& body, Headers headers = {}) const;

 private:
  std::string _base;
};

// Percent-encodes one URL component (RFC 3986 unreserved characters are kept).
std::string url_encode(const std::string& s);

}  // namespace zetrona::platform
