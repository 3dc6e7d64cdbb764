// The company-information client: the requests of company_info.hpp, read by its parsers.
#include "core/company_info.hpp"

#include "core/config_manager.hpp"
#include "platform/http_client.hpp"

#include <algorithm>

namespace zetrona::core {

CompanyInfoClient::CompanyInfoClient(std::string base_url, std::chrono::milliseconds timeout)
    : _base(std::move(base_url)), _timeout(timeout) {}

CompanyInfo CompanyInfoClient::fetch(const std::string& ticker) const {
  CompanyInfo info;
  std::string base = _base;
  if (base.empty()) base = platform::str_or(load_config(), COMPANY_INFO_URL_KEY, "");
  if (base.empty()) {
    info.error = "source non configurée (" + std::string(COMPANY_INFO_URL_KEY) + ")";
    return info;
  }
  platform::HttpClient http(base);
  platform::HttpRequest req;
  req.path = company_info_path(ticker);
  req.headers = {{"Accept", "application/json"}};
  req.connect_timeout = std::min(_timeout, std::chrono::milliseconds(5000));
  req.total_timeout = _timeout;
  auto res = http.send(req);
  if (!res.transport_ok()) {
    info.error = res.error;
    return info;
  }
  info = parse_company_info(res.body);
  if (res.status != 200 && info.ok) {
    info = CompanyInfo{};
    info.error = "HTTP " + std::to_string(res.status);
  } else if (res.status != 200) {
    info.error = "HTTP " + std::to_string(res.status) + " : " + info.error;
  }
  return info;
}

CompanyQuote CompanyInfoClient::fetch_quote(const std::string& ticker) const {
  CompanyQuote q;
  std::string base = _base;
  if (base.empty()) base = platform::str_or(load_config(), COMPANY_INFO_URL_KEY, "");
  if (base.empty()) {
    q.error = "source non configurée (" + std::string(COMPANY_INFO_URL_KEY) + ")";
    return q;
  }
  platform::HttpClient http(base);
  platform::HttpRequest req;
  req.path = company_quote_path(ticker);
  req.headers = {{"Accept", "application/json"}};
  req.connect_timeout = std::min(_timeout, std::chrono::milliseconds(5000));
  req.total_timeout = _timeout;
  auto res = http.send(req);
  if (!res.transport_ok()) {
    q.error = res.error;
    return q;
  }
  q = parse_company_quote(res.body);
  if (res.status != 200) {
    const bool not_found = q.not_found || res.status == 404;
    const std::string why = q.ok ? std::string() : " : " + q.error;
    q = CompanyQuote{};
    q.not_found = not_found;
    q.error = "HTTP " + std::to_string(res.status) + why;
  }
  return q;
}

}  // namespace zetrona::core
