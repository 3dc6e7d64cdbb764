// libFuzzer target: answers of the company-information service through both of its readers, as
// the fundamentals cache and the research record call them, and the research record's base
// fields and market mood made from the reading. Every number read is finite, a share count is a
// positive whole number, and every number of the research record is finite (or "N/D"). The same
// bytes as a news RSS answer and a web search answer: a headline is valid UTF-8 of at most 120
// characters dated as asked, a source's host holds no part of an address beyond the host and no
// capital, and a source's kind is one of the four.
#include "app/research_engine.hpp"
#include "core/company_info.hpp"
#include "fuzz_check.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace zetrona;

namespace {

void finite(const std::optional<double>& v, const char* what) {
  if (v) ZT_FUZZ_CHECK(std::isfinite(*v), what);
}

// Every number anywhere in `v` is finite.
void all_finite(const Json& v) {
  if (v.is_number_float()) ZT_FUZZ_CHECK(std::isfinite(v.get<double>()), "a record's number is finite");
  if (v.is_object() || v.is_array())
    for (const Json& e : v) all_finite(e);
}

// Characters (code points) of valid UTF-8.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void check_headline(const std::optional<Json>& n, const std::string& today) {
  if (!n) return;
  ZT_FUZZ_CHECK(n->is_object() && (*n)["title"].is_string() && (*n)["src"].is_string(), "a headline has its texts");
  const std::string title = (*n)["title"].get<std::string>();
  ZT_FUZZ_CHECK(!title.empty() && platform::is_valid_utf8(title), "a headline's title is valid UTF-8, never empty");
  ZT_FUZZ_CHECK(code_points(title) <= 120, "a headline's title is cut to 120 characters");
  ZT_FUZZ_CHECK(platform::is_valid_utf8((*n)["src"].get<std::string>()), "a headline's source is valid UTF-8");
  ZT_FUZZ_CHECK((*n)["date"] == today && (*n)["time"] == "ET", "a headline is dated as asked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  const core::CompanyInfo info = core::parse_company_info(body);
  if (info.ok) {
    if (info.float_shares) ZT_FUZZ_CHECK(*info.float_shares > 0, "a float is a positive share count");
    if (info.mcap) ZT_FUZZ_CHECK(std::isfinite(*info.mcap) && *info.mcap > 0, "a market cap is finite and positive");
  } else {
    ZT_FUZZ_CHECK(!info.error.empty(), "a refused answer says why");
  }

  const core::CompanyQuote q = core::parse_company_quote(body);
  for (const auto* v : {&q.regular_market_price, &q.current_price, &q.previous_close, &q.market_cap, &q.float_shares,
                        &q.short_pct_float, &q.inst_pct, &q.insider_pct, &q.low_52w, &q.high_52w, &q.avg_volume,
                        &q.volume, &q.change_pct})
    finite(*v, "a reading's number is finite");
  for (const auto* v : {&q.regular_market_price, &q.current_price, &q.previous_close, &q.market_cap, &q.float_shares})
    if (*v) ZT_FUZZ_CHECK(**v > 0, "a price, a cap and a float are above 0");

  const Json base = app::research_base_from(q);
  all_finite(base);
  ZT_FUZZ_CHECK(base.size() >= 11, "the base holds its eleven fields");
  const Json macro = app::macro_from(q, q);
  all_finite(macro);
  if (macro["spy_change"].is_number()) {
    const double c = macro["spy_change"].get<double>();
    const std::string want = c > 0.3 ? "risk-on" : (c < -0.5 ? "risk-off" : "neutre");
    ZT_FUZZ_CHECK(macro["context"] == want, "the mood follows the change");
  } else {
    ZT_FUZZ_CHECK(macro["context"] == "N/D", "no change, no mood");
  }
  (void)core::company_info_path(body.substr(0, 40));

  const std::string today = "27 December 2026";
  check_headline(app::news_from_rss(body, today), today);
  check_headline(app::news_from_search(body, today), today);
  const std::string address = body.substr(0, 300);
  const std::string host = app::url_host(address);
  ZT_FUZZ_CHECK(host.find_first_of("/?#@") == std::string::npos, "a host holds no path, query, fragment or user");
  for (char c : host) ZT_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "a host is lower-case");
  const std::string kind = app::_classify_source(address);
  ZT_FUZZ_CHECK(kind == "OFFICIEL" || kind == "RUMEUR/SOCIAL" || kind == "MÉDIA FIABLE" || kind == "N/D",
                "a source's kind is one of the four");
  ZT_FUZZ_CHECK((kind == "N/D") == address.empty(), "only an empty source has no kind");
  return 0;
}
