#include "brokers/oanda/oanda_http.hpp"

#include "brokers/oanda/oanda_rules.hpp"
#include "platform/json_parse.hpp"
#include "platform/text.hpp"

namespace zetrona::brokers::oanda {

platform::HttpRequest v20_request(const std::string& method, const std::string& url, const std::string& token,
                                  const std::string& body, std::chrono::milliseconds timeout) {
  platform::HttpRequest r;
  r.method = method;
  r.path = url;
  r.headers = {{"Authorization", "Bearer " + token},
               {"Content-Type", "application/json"},
               {"Accept", "application/json"}};
  r.body = body;
  r.connect_timeout = timeout;
  r.total_timeout = timeout;
  // An order must never go twice: it never rides a reused connection that libcurl could replay.
  r.fresh_connection = method == "POST";
  return r;
}

Json v20_answer(const platform::HttpResponse& res, bool send_form, const std::string& token) {
  if (!res.transport_ok()) {
    Json j{{"error", scrub(res.error, token)}};
    if (res.timed_out) j["timeout"] = true;
    return j;
  }
  std::string why;
  auto parsed = platform::parse_json(res.body, platform::ParseOptions{true}, &why);
  const bool object = parsed && parsed->is_object();
  if (res.status >= 400) {
    if (send_form && object) {
      Json j = std::move(*parsed);
      if (auto m = platform::get_string(j, "errorMessage")) j["errorMessage"] = scrub(platform::make_valid_utf8(*m), token);
      j["status_code"] = res.status;
      return j;
    }
    std::string text = "HTTP " + std::to_string(res.status);
    if (object)
      if (auto m = platform::get_string(*parsed, "errorMessage"); m && !m->empty())
        text += " : " + scrub(platform::make_valid_utf8(*m), token);
    return Json{{"error", text}, {"status_code", res.status}};
  }
  if (!object) return Json{{"error", "Réponse Oanda illisible (HTTP " + std::to_string(res.status) + ")"},
                           {"status_code", res.status}};
  return std::move(*parsed);
}

Json V20Http::get(const std::string& url, const std::string& token) const {
  return v20_answer(_http.send(v20_request("GET", url, token, "", _timeout)), false, token);
}

Json V20Http::post(const std::string& url, const Json& body, const std::string& token) const {
  return v20_answer(_http.send(v20_request("POST", url, token, platform::dump_compact(body), _timeout)), true, token);
}

Json V20Http::put(const std::string& url, const Json& body, const std::string& token) const {
  return v20_answer(_http.send(v20_request("PUT", url, token, platform::dump_compact(body), _timeout)), true, token);
}

}  // namespace zetrona::brokers::oanda
