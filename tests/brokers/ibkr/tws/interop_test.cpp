// The fake TWS must speak what a real client speaks, not only what our codec expects: the
// independent Node.js client @stoqey/ib reads accounts, contract details and a tick from it.
#include "fakes/fake_tws.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace zetrona::testing {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(TwsInterop, StoqeyClientReadsAccountsDetailsAndATick) {
  if (std::system("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node/npm absent : test d'interopérabilité @stoqey/ib ignoré";
  const std::filesystem::path dir = std::filesystem::path(ZT_TEST_SOURCE_DIR) / "node";
  if (!std::filesystem::exists(dir / "node_modules" / "@stoqey" / "ib")) {
    // `make test` installs it first; a bare ctest run installs it here.
    ASSERT_EQ(std::system(("cd '" + dir.string() + "' && npm ci --no-audit --no-fund --loglevel=error >/dev/null").c_str()), 0);
  }
  FakeTws fake;
  fake.set_accounts({"DU111111", "DU222222"});
  fake.add_contract({"AAPL", 265598, "APPLE INC"});
  fake.set_ticks("AAPL", {{FakeTick::price, 4, "187.25"}, {FakeTick::size, 8, "1200"}});

  const std::string out = run("node '" + (dir / "interop.js").string() + "' " + std::to_string(fake.port()) + " AAPL");
  auto parsed = platform::parse_json(out.substr(0, out.find('\n')));
  ASSERT_TRUE(parsed) << out;
  const Json& r = *parsed;
  EXPECT_EQ(r["accounts"], "DU111111,DU222222") << out;
  EXPECT_EQ(r["details"]["conId"], 265598) << out;
  EXPECT_EQ(r["details"]["longName"], "APPLE INC") << out;
  EXPECT_EQ(r["details"]["primaryExch"], "NASDAQ") << out;
  EXPECT_EQ(r["details"]["stockType"], "COMMON") << out;
  EXPECT_EQ(r["tick"]["tickType"], 4) << out;
  EXPECT_EQ(r["tick"]["price"], 187.25) << out;
  EXPECT_EQ(fake.negotiated_version(), 193);
  // Its requests decoded with the fake's reader.
  auto mkt = fake.requests_of(1);
  ASSERT_EQ(mkt.size(), 1u);
  EXPECT_EQ(mkt[0].get("symbol"), "AAPL");
  EXPECT_EQ(mkt[0].get("reqId"), "12");
  auto cd = fake.requests_of(9);
  ASSERT_EQ(cd.size(), 1u);
  EXPECT_EQ(cd[0].get("secType"), "STK");
  EXPECT_EQ(fake.requests_of(71).at(0).get("clientId"), "7");
}

}  // namespace
}  // namespace zetrona::testing
