#include "app/debug_capture.hpp"

#include "fakes/test_support.hpp"
#include "platform/print.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace zetrona;
using namespace std::chrono_literals;
using zetrona::testing::slurp;
using zetrona::testing::TempDir;
using zetrona::testing::write_text;
namespace fs = std::filesystem;

namespace {
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Capture {
  TempDir dir;
  app::DebugBuffer ring{500};
  platform::FakeClock clock{platform::local_to_wall(2026, 3, 2, 9, 30, 0)};
  std::shared_ptr<app::DebugCapture> cap;
  explicit Capture(std::uintmax_t max_bytes = app::MAX_LOG_BYTES, bool engine = true) {
    app::DebugCapture::Options o;
    o.debug_path = dir / "zetrona_debug_2026-03-02.log";
    if (engine) o.engine_path = dir / "zetrona_jorvane_2026-03-02.log";
    o.max_bytes = max_bytes;
    o.ring = &ring;
    o.clock = &clock;
    std::string err;
    cap = app::DebugCapture::open(o, &err);
    if (!cap) throw std::runtime_error(err);
  }
  std::string debug() const { return slurp(dir / "zetrona_debug_2026-03-02.log"); }
  std::string engine() const { return slurp(dir / "zetrona_jorvane_2026-03-02.log"); }
};
}  // namespace

// Threads printing through the program's print function and C code writing to its own streams:
// every line arrives whole in the debug log, each thread's lines in their order.
TEST(OutputCaptureConcurrency, DescriptorLevelCaptureKeepsLinesWhole) {
  Capture c;
  std::string err;
  auto fd = app::FdCapture::install(c.cap, &err);
  ASSERT_TRUE(fd) << err;
  constexpr int kThreads = 8, kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::string pad(40 + t * 7, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        std::string line = "T" + std::to_string(t) + " L" + std::to_string(i) + " " + pad;
        if (i % 10 == 0) std::fprintf(stderr, "%s\n", line.c_str());  // a library's own write
        else platform::print_line(line);
      }
    });
  for (auto& th : threads) th.join();
  std::fprintf(stderr, "from C: %d\n", 42);
  const char raw[] = "raw descriptor write\n";
  ASSERT_EQ(::write(2, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
  fd->stop();

  std::regex shape(R"(T([0-7]) L(\d+) ([a-h]+))");
  std::map<int, int> next;
  int bad = 0;
  for (const auto& line : lines_of(c.debug())) {
    std::smatch m;
    if (!std::regex_match(line, m, shape)) continue;
    int t = std::stoi(m[1]);
    if (m[3].length() != 40 + t * 7 || m[3].str().find_first_not_of(static_cast<char>('a' + t)) != std::string::npos ||
        std::stoi(m[2]) != next[t]++)
      ++bad;
  }
  EXPECT_EQ(bad, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  EXPECT_NE(c.debug().find("from C: 42\n"), std::string::npos);
  EXPECT_NE(c.debug().find("raw descriptor write\n"), std::string::npos);
  EXPECT_EQ(c.ring.size(), 500u);
  EXPECT_EQ(c.ring.snapshot().back(), "raw descriptor write");
}

TEST(DebugCapture, EngineLogTakesOnlyKeywordLinesAndTheRingNonBlankWrites) {
  Capture c;
  struct Case {
    std::string write;
    std::string engine;  // what it adds to the engine log
  };
  const std::vector<Case> cases = {
      {"[JORVANE] [09:31:00 ET] [INFO] FOCUS_START -- ABCD\n", "[JORVANE] [09:31:00 ET] [INFO] FOCUS_START -- ABCD\n"},
      {"[TapeConfirm] verdict GO\n", "[TapeConfirm] verdict GO\n"},
      {"ordre TAPE_EXIT envoyé\n", "ordre TAPE_EXIT envoyé\n"},
      {"focus en minuscules\n", ""},
      {"📋 WATCHLIST +XYZ\n", "📋 WATCHLIST +XYZ\n"},
      {"ENTERING puis ENTERED\n", "ENTERING puis ENTERED\n"},
      {"trade FINALIZED\n", "trade FINALIZED\n"},
      {"SESSION_END\n", "SESSION_END\n"},
      {"STOP_HIT à 2.5\n", "STOP_HIT à 2.5\n"},
      {"CLOSE demandé\n", "CLOSE demandé\n"},
      {"Closed sans mot-clé\n", ""},
      {"ligne sans rien\n", ""},
      {"FOCUS sans fin de ligne", "FOCUS sans fin de ligne\n"},  // the line end comes as its own write
      {"\n", ""},
      {"a\nSTOP_HIT b\nc\n", "STOP_HIT b\n"},
  };
  std::string engine;
  for (const auto& k : cases) {
    c.cap->write(k.write);
    engine += k.engine;
    EXPECT_EQ(c.engine(), engine) << k.write;
  }
  std::string all;
  for (const auto& k : cases) all += k.write;
  EXPECT_EQ(c.debug(), all);

  // The ring: one element per non-blank write, trailing line ends removed.
  c.cap->write("\n");
  c.cap->write("   \n");
  auto ring = c.ring.snapshot();
  ASSERT_EQ(ring.size(), cases.size() - 1);
  EXPECT_EQ(ring.front(), "[JORVANE] [09:31:00 ET] [INFO] FOCUS_START -- ABCD");
  EXPECT_EQ(ring.back(), "a\nSTOP_HIT b\nc");
  EXPECT_EQ(c.debug().substr(all.size()), "\n   \n");
  EXPECT_THROW(c.cap->fileno(), std::runtime_error);
  EXPECT_FALSE(c.cap->isatty());
}

TEST(DebugCapture, RingKeepsTheLast500) {
  app::DebugBuffer ring(500);
  for (int i = 0; i < 620; ++i) ring.append("w" + std::to_string(i));
  auto items = ring.snapshot();
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items.front(), "w120");
  EXPECT_EQ(items.back(), "w619");
  EXPECT_EQ(ring.drain().size(), 500u);
  EXPECT_EQ(ring.size(), 0u);
}

TEST(DebugCapture, RotatesOnlyAtTheCheckAndStartsAfresh) {
  Capture c(/*max_bytes=*/1000);
  write_text(c.dir / "zetrona_debug_2026-03-02.bak", "older backup\n");
  c.cap->write("first line\n");
  for (int i = 2; i < 2000; ++i) c.cap->write("line " + std::to_string(i) + "\n");
  // Far past the threshold, but the size is only measured every 2,000 writes.
  EXPECT_GT(c.debug().size(), 1000u);
  EXPECT_TRUE(c.debug().rfind("first line\n", 0) == 0);
  c.cap->write("line 2000\n");
  std::string bak = slurp(c.dir / "zetrona_debug_2026-03-02.bak");
  EXPECT_TRUE(bak.rfind("first line\n", 0) == 0);
  EXPECT_NE(bak.find("line 2000\n"), std::string::npos);
  EXPECT_EQ(bak.find("older backup"), std::string::npos);
  EXPECT_EQ(c.debug(), "=== Log rotaté (>50MB) — 2026-03-02 09:30:00 — ancien log : zetrona_debug_2026-03-02.bak ===\n");
  c.cap->write("after\n");
  EXPECT_EQ(lines_of(c.debug()).back(), "after");
}

TEST(DebugCapture, RetentionDeletesLogsOlderThanSevenWholeDays) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::chrono::hours age;
    bool kept_after_debug_sweep;
    bool kept_after_engine_sweep;
  };
  const std::vector<Case> cases = {
      {"zetrona_debug_2026-03-01.log", 7 * 24h + 23h, true, true},
      {"zetrona_debug_2026-02-20.log", 8 * 24h, false, false},
      {"zetrona_debug_2026-01-01.bak", 60 * 24h, true, true},
      {"zetrona_jorvane_2026-02-20.log", 8 * 24h, true, false},
      {"zetrona_jorvane_2026-03-01.log", 7 * 24h + 23h, true, true},
      {"notes_2026-01-01.log", 60 * 24h, true, true},
  };
  for (const auto& k : cases) {
    write_text(dir / k.name, "x\n");
    fs::last_write_time(dir / k.name, std::chrono::file_clock::from_sys(now - k.age));
  }
  EXPECT_EQ(app::delete_old_logs(dir.path(), app::DEBUG_LOG_PREFIX, now), 1);
  for (const auto& k : cases) EXPECT_EQ(fs::exists(dir / k.name), k.kept_after_debug_sweep) << k.name;
  EXPECT_EQ(app::delete_old_logs(dir.path(), app::ENGINE_LOG_PREFIX, now), 1);
  for (const auto& k : cases) EXPECT_EQ(fs::exists(dir / k.name), k.kept_after_engine_sweep) << k.name;
}

TEST(DebugCapture, OpenFailsOnAMissingFolderAndRunsWithoutTheEngineLog) {
  TempDir dir;
  app::DebugCapture::Options o;
  o.debug_path = dir / "absent" / "zetrona_debug_x.log";
  std::string err;
  EXPECT_EQ(app::DebugCapture::open(o, &err), nullptr);
  EXPECT_NE(err.find("absent"), std::string::npos);

  o.debug_path = dir / "zetrona_debug_x.log";
  o.engine_path = dir / "absent" / "zetrona_jorvane_x.log";
  app::DebugBuffer ring;
  o.ring = &ring;
  auto cap = app::DebugCapture::open(o, &err);
  ASSERT_NE(cap, nullptr);
  EXPECT_FALSE(cap->engine_path().has_value());
  cap->write("FOCUS quand même\n");
  EXPECT_EQ(slurp(dir / "zetrona_debug_x.log"), "FOCUS quand même\n");
}
