// The scan helpers, the fundamentals cache over the company-information client, and the
// after-hours context and liquidity-wave readings.
#include "core/company_info.hpp"
#include "fakes/fake_company_info.hpp"
#include "selection/jorvane_scan.hpp"
#include "selection/jorvane_waves.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

using namespace zetrona;
using namespace zetrona::selection;
using namespace std::chrono_literals;
using platform::eastern_to_wall;
using zetrona::testing::FakeCompany;
using zetrona::testing::FakeCompanyInfo;

namespace {

TEST(ScanHelpers, CanonicalTickerQuantityAndCommonStock) {
  const std::pair<const char*, const char*> canon[] = {
      {"pf_xbtusd", "BTC"}, {"ETH/USDT", "ETH"}, {"USD", "USD"},  {"ACAD", "A"},      {"BTC", "BTC"},
      {"XBT", "BTC"},       {"BTCUSDT", "BTC"},  {"BTCUSD", "BTC"}, {"BTC/USD", "BTC"}, {"OMH", "OMH"},
      {" fi_xdgusd ", "DOGE"}, {"SOLPERP", "SOL"}, {"ADAUSDC", "ADA"}};
  for (const auto& [in, want] : canon) EXPECT_EQ(_canon_ticker(in), want) << in;

  const std::tuple<double, bool, double> qty[] = {{0.4, false, 1}, {2.9, false, 2}, {0.000312345678, true, 0.00031235},
                                                  {-3, true, 0},   {-3, false, 1},  {12, false, 12}};
  for (const auto& [q, crypto, want] : qty) EXPECT_DOUBLE_EQ(_qty_unit(q, crypto), want) << q << " " << crypto;

  EXPECT_TRUE(_is_common_stock("ACME"));
  EXPECT_TRUE(_is_common_stock("A/B"));  // passes, so the lookup must encode it
  for (const char* t : {"", "GLU PRA", "AMPG.RT.A", ".."}) EXPECT_FALSE(_is_common_stock(t)) << t;
}

TEST(ScanHelpers, ThresholdsNullAnyEmptyAndJunk) {
  Json p = {{"max_price", "any"},  {"jv_min_relvol", nullptr}, {"jv_mcap_max", "abc"}, {"jv_float_max", ""},
            {"jv_min_volume", "150000.7"}, {"jv_min_score", 2}};
  EXPECT_EQ(_thr(p, "max_price", 20), std::nullopt);
  EXPECT_EQ(_thr(p, "jv_min_relvol", 5), std::nullopt);
  EXPECT_EQ(_thr(p, "jv_mcap_max", 500, 1e6), 500e6);  // not a number: the default
  EXPECT_EQ(_thr(p, "jv_float_max", 20, 1e6), std::nullopt);
  EXPECT_EQ(_thr(p, "absent", 7.5), 7.5);
  EXPECT_EQ(_thr(Json{{"x", " ANY "}}, "x", 1), std::nullopt);
  EXPECT_EQ(_thr(Json{{"x", true}}, "x", 1), 1.0);

  auto prof = read_scan_profile({{"trader_profile", {{"max_price", 5}}}, {"trader_profile_intraday", p}}, "stock");
  EXPECT_TRUE(std::isinf(prof.max_price));
  EXPECT_EQ(prof.jv_min_relvol, 0.0);
  EXPECT_EQ(prof.jv_mcap_max, 500e6);
  EXPECT_EQ(prof.jv_float_max, std::nullopt);
  EXPECT_EQ(prof.jv_min_volume, 150000);  // truncated
  EXPECT_EQ(prof.jv_min_score, 2.0);
  // The crypto profile is empty: the shared one counts.
  EXPECT_EQ(read_scan_profile({{"trader_profile", {{"max_price", 5}}}, {"trader_profile_crypto", Json::object()}}, "crypto")
                .max_price,
            5.0);
  EXPECT_EQ(read_scan_profile(Json::object(), "stock").jv_min_volume, 250000);
}

TEST(ScanHelpers, CompanyInfoParser) {
  auto ok = core::parse_company_info(
      R"({"quoteSummary":{"result":[{"defaultKeyStatistics":{"floatShares":{"raw":12500000.4,"fmt":"12.5M"}},
          "price":{"marketCap":{"raw":45000000},"shortName":"Acme Bio"},"summaryProfile":{"sector":"Healthcare"}}],"error":null}})");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.float_shares, 12500000);
  EXPECT_EQ(ok.mcap, 45000000.0);
  EXPECT_EQ(ok.short_name, "Acme Bio");
  EXPECT_EQ(ok.sector, "Healthcare");
  auto bare = core::parse_company_info(R"({"quoteSummary":{"result":[{"defaultKeyStatistics":{"floatShares":0},
      "price":{"marketCap":-5,"shortName":"  "}}],"error":null}})");
  ASSERT_TRUE(bare.ok);
  EXPECT_FALSE(bare.float_shares || bare.mcap || bare.short_name || bare.sector);
  auto err = core::parse_company_info(R"({"quoteSummary":{"result":null,"error":{"code":"Not Found","description":"Quote not found"}}})");
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.error, "Quote not found");
  // An error object with blank texts still refuses with a reason.
  for (const char* blank : {R"({"code":"","description":"  "})", R"({"code":7})", "{}"}) {
    const std::string body = std::string(R"({"quoteSummary":{"result":null,"error":)") + blank + "}}";
    auto e = core::parse_company_info(body);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, "erreur du service") << blank;
    EXPECT_EQ(core::parse_company_quote(body).error, "erreur du service") << blank;
  }
  EXPECT_FALSE(core::parse_company_info("<html>").ok);
  EXPECT_FALSE(core::parse_company_info(R"({"quoteSummary":{"result":[]}})").ok);
  // A share count past a long long is unreadable, never a wrapped (negative) float.
  struct FloatCase {
    const char* raw;
    std::optional<long long> want;
  } floats[] = {{"1e300", std::nullopt}, {"9.3e18", std::nullopt}, {"-1e300", std::nullopt},
                {"9.1e18", 9100000000000000000LL}, {"\"12.5\"", 13}, {"0.25", std::nullopt}};
  for (const auto& c : floats) {
    auto r = core::parse_company_info(std::string(R"({"quoteSummary":{"result":[{"defaultKeyStatistics":{"floatShares":{"raw":)") +
                                      c.raw + "}}}],\"error\":null}}");
    ASSERT_TRUE(r.ok) << c.raw << r.error;
    EXPECT_EQ(r.float_shares, c.want) << c.raw;
  }
}

// The machine's zone is Paris: the cache's day turns at local midnight, not New York's.
class FundamentalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    _old_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    FakeCompany acme;
    acme.float_shares = 12'000'000;
    acme.market_cap = 80'000'000;
    acme.short_name = "Acme Bio";
    acme.sector = "Healthcare";
    fake.set_company("ACME", acme);
    FakeCompany ab;
    ab.float_shares = 3'000'000;
    fake.set_company("A/B", ab);
    fake.fail("BAD", 500);
  }
  void TearDown() override {
    if (_old_tz) setenv("TZ", _old_tz->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  FundamentalsCache make() {
    return FundamentalsCache(
        [this](const std::string& t) {
          auto info = core::CompanyInfoClient(fake.base_url(), 5s).fetch(t);
          FundLookup out{info.ok, info.error, Json::object()};
          if (info.float_shares) out.record["float_shares"] = *info.float_shares;
          if (info.mcap) out.record["mcap"] = *info.mcap;
          if (info.sector) out.record["sector"] = *info.sector;
          if (info.short_name) out.record["shortName"] = *info.short_name;
          return out;
        },
        clock);
  }
  FakeCompanyInfo fake;
  // 23:30 in Paris, 17:30 in New York.
  platform::FakeClock clock{platform::utc_to_wall(2026, 7, 14, 21, 30)};
  std::optional<std::string> _old_tz;
};

TEST_F(FundamentalsTest, OneRequestPerTickerPerLocalDayFailuresIncluded) {
  auto cache = make();
  Json acme = cache.get("ACME");
  EXPECT_EQ(platform::dump_compact(acme),
            R"({"float_shares":12000000,"mcap":80000000.0,"sector":"Healthcare","shortName":"Acme Bio"})");
  EXPECT_EQ(cache.get("ACME"), acme);
  EXPECT_EQ(fake.requests("ACME"), 1);
  EXPECT_EQ(cache.date(), "2026-07-14");

  EXPECT_EQ(cache.get("BAD"), Json::object());  // failure: filters off for the day
  clock.advance(20min);                         // 23:50 local
  EXPECT_EQ(cache.get("BAD"), Json::object());
  EXPECT_EQ(fake.requests("BAD"), 1);

  // Unknown and not common stock: no request for the latter.
  EXPECT_EQ(cache.get("ZZZZ"), Json::object());
  EXPECT_EQ(cache.get("GLU PRA"), Json::object());
  EXPECT_EQ(fake.requests("GLU PRA"), 0);

  // "A/B" reaches the service as one percent-encoded segment; defaults fill the empty texts.
  EXPECT_EQ(platform::dump_compact(cache.get("A/B")), R"({"float_shares":3000000,"sector":"N/D","shortName":"A/B"})");
  EXPECT_EQ(fake.requests("A/B"), 1);
  bool encoded = false;
  for (const auto& t : fake.targets()) encoded |= t.find("/quoteSummary/A%2FB?modules=") != std::string::npos;
  EXPECT_TRUE(encoded);
  cache.get("C?D#E");
  EXPECT_EQ(fake.requests("C?D#E"), 1);

  // Local midnight (still 18:10 in New York): everything is asked again.
  clock.advance(20min);
  EXPECT_EQ(cache.get("BAD"), Json::object());
  EXPECT_EQ(fake.requests("BAD"), 2);
  cache.get("ACME");
  EXPECT_EQ(fake.requests("ACME"), 2);
  EXPECT_EQ(cache.date(), "2026-07-15");
}

TEST_F(FundamentalsTest, ScanHelpersConcurrency) {
  auto cache = make();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        cache.get(k % 2 ? "ACME" : "BAD");
        relvol_memory().set("T" + std::to_string(k % 4), i + k);
        float_memory().set("ACME", 12e6);
        relvol_memory().get("T1");
        float_memory().snapshot();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(fake.requests("ACME"), 1);
  EXPECT_EQ(fake.requests("BAD"), 1);
  EXPECT_EQ(relvol_memory().snapshot().size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// After-hours context and waves

std::vector<EtBar> bars_of(std::vector<std::tuple<int, int, int, double, double, long long>> spec) {
  // (day of July 2026, hour, minute, high, close, volume)
  std::vector<EtBar> out;
  for (const auto& [d, h, m, high, close, vol] : spec) {
    brokers::BrokerBar b{0LL, close, high, close, close, static_cast<double>(vol)};
    out.push_back({b, platform::eastern_parts(eastern_to_wall(2026, 7, d, h, m))});
  }
  return out;
}

TEST(Waves, SignificanceTexts) {
  struct Case {
    double move, volume, float_shares, relvol;
    bool sig;
    const char* why;
  } cases[] = {
      {15.0, 400000, 10e6, 0, true, "move +15.0% + turnover 4.0% du float (400,000 / 10,000,000)"},
      {15.0, 150000, 10e6, 0, false, "move +15.0% mais turnover 1.50% < 2.0% du float — pas de participation"},
      {10.0, 0, 0, 3.0, true, "move +10.0% + RelVol 3.0x (float inconnu)"},
      {12.0, 0, 0, 2.9, false, "move +12.0% mais ni float ni RelVol — non confirmable"},
      {-12.0, 0, 0, 3.5, true, "move -12.0% + RelVol 3.5x (float inconnu)"},
      {9.99, 1e9, 1e6, 99, false, "move +10.0% < 10.0%"},
  };
  for (const auto& c : cases) {
    auto [sig, why] = _significant(c.move, c.volume, c.float_shares, c.relvol);
    EXPECT_EQ(sig, c.sig) << c.why;
    EXPECT_EQ(why, c.why);
  }
}

TEST(Waves, AfterHoursOrigin) {
  // Yesterday (13th) closes at 2.00; after hours high 2.30 on 400,000 shares; float 10 M.
  auto cont = bars_of({{13, 15, 55, 2.02, 2.00, 50000}, {13, 16, 30, 2.30, 2.20, 400000}, {14, 7, 0, 2.25, 2.2, 1000}});
  auto c = ah_context(cont, 10e6);
  EXPECT_EQ(c.origin, AH_CONTINUATION);
  EXPECT_EQ(c.prev_day, "2026-07-13");
  EXPECT_EQ(c.prev_close, 2.0);
  EXPECT_EQ(c.ah_high_pct, 15.0);
  EXPECT_EQ(c.ah_move_pct, 10.0);
  EXPECT_EQ(c.ah_turnover_pct, 4.0);
  EXPECT_EQ(c.origin_note, "Continuité — a bougé en AH (move +15.0% + turnover 4.0% du float (400,000 / 10,000,000)). "
                           "Le move dure depuis hier soir : surveiller l'essoufflement.");
  EXPECT_FALSE(c.has_early_pm);  // no 04:00-06:00 bar

  // The same high on 150,000 shares is no move; an early pre-market high of 2.25 on enough volume is.
  auto fresh = bars_of({{13, 15, 55, 2.02, 2.00, 50000}, {13, 16, 30, 2.30, 2.20, 150000}, {14, 4, 30, 2.25, 2.2, 300000}});
  c = ah_context(fresh, 10e6);
  EXPECT_FALSE(c.ah_moved);
  EXPECT_EQ(c.origin, FRESH_CATALYST);
  EXPECT_EQ(c.early_pm_high_pct, 12.5);
  EXPECT_EQ(c.origin_note,
            "Nouveau — calme en AH, part en pré-marché tôt (move +12.5% + turnover 3.0% du float (300,000 / 10,000,000)). "
            "Catalyseur frais probable.");

  // No bar before today: no previous day, no after-hours or early fields, quiet.
  c = ah_context(bars_of({{14, 4, 30, 3.0, 2.9, 900000}, {14, 8, 0, 3.1, 3.0, 10}}), 1e6, 9);
  EXPECT_EQ(c.prev_day, std::nullopt);
  EXPECT_EQ(c.origin, QUIET);
  EXPECT_EQ(platform::dump_compact(c.to_json()),
            R"({"available":true,"origin":"quiet","origin_note":"Ni AH ni pré-marché tôt — le move (s'il y en a un) naît après 06h.","today":"2026-07-14","prev_day":null,"prev_close":0.0,"ah_moved":false,"ah_why":"pas de barres AH","early_pm_moved":false,"early_pm_why":"pas de barres 04h-06h"})");
  EXPECT_EQ(platform::dump_compact(ah_context({}).to_json()), R"({"available":false,"origin":"quiet"})");
}

TEST(Waves, WaveTimeAndClassification) {
  auto at = [](int h, int m, int s = 0) { return platform::eastern_parts(eastern_to_wall(2026, 1, 14, h, m, s)); };
  EXPECT_EQ(is_wave_time(at(8, 5, 59)), 8);
  EXPECT_EQ(is_wave_time(at(7, 0)), 7);
  EXPECT_EQ(is_wave_time(at(8, 6)), std::nullopt);
  EXPECT_EQ(is_wave_time(at(10, 2)), std::nullopt);

  struct Case {
    double price, vwap, pmh, ema9, cvd, aggr;
    const char* verdict;
    const char* reason;
  } cases[] = {
      {2.0, 2.0, 0, 0, 25, 65, OPPORTUNISTE,
       "vague ACHETEUSE — tape acheteur + cassure VWAP(4h) avec participation. C'est le moment. | "
       "tape ACHETEUR (CVD +25.0% / aggr 65%) · au-dessus VWAP(4h) $2.0000"},
      {2.1, 2.2, 2.05, 0, 30, 70, OPPORTUNISTE,
       "vague ACHETEUSE — tape acheteur + cassure PMH avec participation. C'est le moment. | "
       "tape ACHETEUR (CVD +30.0% / aggr 70%) · SOUS VWAP(4h) $2.2000 · CASSE PMH $2.0500"},
      {1.9, 2.0, 0, 0, 25, 38, PRUDENT,
       "vague VENDEUSE — tape vendeur + prix sous la VWAP. Ne pas toucher. | "
       "tape VENDEUR (CVD +25.0% / aggr 38%) · SOUS VWAP(4h) $2.0000"},
      {2.5, 2.0, 0, 2.6, 40, 80, PRUDENT,
       "DUMP CONFIRMÉ — prix $2.5 sous EMA9 $2.6. La vague amène des vendeurs. | "
       "tape ACHETEUR (CVD +40.0% / aggr 80%) · au-dessus VWAP(4h) $2.0000"},
      {1.9, 2.0, 0, 0, 25, 65, NEUTRE,
       "tape acheteur mais prix encore sous la VWAP — la vague pousse, le niveau n'est pas franchi. | "
       "tape ACHETEUR (CVD +25.0% / aggr 65%) · SOUS VWAP(4h) $2.0000"},
      {2.1, 2.0, 0, 0, 5, 50, NEUTRE,
       "prix au-dessus de la VWAP mais tape sans conviction — cassure SANS participation, suspecte. | "
       "tape neutre (CVD +5.0% / aggr 50%)" " · au-dessus VWAP(4h) $2.0000"},
      {2.1, 0, 0, 0, -3, 50, NEUTRE, "signaux mêlés — surveillance continue | tape neutre (CVD -3.0% / aggr 50%)"},
  };
  for (const auto& c : cases) {
    auto v = classify_wave("ACME", c.price, c.vwap, c.pmh, c.ema9, c.cvd, c.aggr, 8);
    EXPECT_EQ(v.verdict, c.verdict) << c.reason;
    EXPECT_EQ(v.reason, c.reason);
  }
  auto none = classify_wave("ACME", 0);
  EXPECT_EQ(platform::dump_compact(none.to_json()),
            R"({"ticker":"ACME","hour":0,"verdict":"NEUTRE","signals":[],"reason":"prix indisponible"})");
}

}  // namespace
