#include "platform/atomic_file.hpp"

#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

using namespace zetrona;
using namespace zetrona::platform;
using zetrona::testing::TempDir;

TEST(AtomicFile, WritesWholeAndKeepsRights) {
  TempDir dir;
  auto f = dir / "sub" / "a.json";
  ASSERT_TRUE(write_file_atomic(f, "one"));
  EXPECT_EQ(read_file(f).data, "one");
  ::chmod(f.c_str(), 0600);
  ASSERT_TRUE(write_file_atomic(f, "two"));
  struct stat st {};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "missing").status, ReadStatus::missing);
  // Nothing but the file itself is left in the folder.
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "sub")) ++n;
  EXPECT_EQ(n, 1);
}

TEST(AtomicFile, CorruptDocumentIsMovedAsideBeforeAnyWrite) {
  TempDir dir;
  auto f = dir / "journal.json";
  zetrona::testing::write_text(f, "[{\"id\": 1,");
  bool called = false;
  ASSERT_TRUE(update_json_file(f, Json::array(), [&](Json& doc) {
    called = true;
    EXPECT_TRUE(doc.is_array());
    EXPECT_TRUE(doc.empty());
    doc.push_back(2);
    return true;
  }));
  EXPECT_TRUE(called);
  int bad = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    auto name = e.path().filename().string();
    if (name.rfind("journal.json.bad-", 0) == 0) {
      ++bad;
      EXPECT_EQ(zetrona::testing::slurp(e.path()), "[{\"id\": 1,");
    }
  }
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(read_json_file(f).value, Json::parse("[2]"));
}

TEST(AtomicFile, FailedWriteIsReported) {
  TempDir dir;
  zetrona::testing::write_text(dir / "plain", "x");  // a file where a folder should be (fails even as root)
  std::string err;
  EXPECT_FALSE(write_file_atomic(dir / "plain" / "x.json", "{}", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(update_json_file(dir / "plain" / "y.json", Json::object(), [](Json&) { return true; }, &err));
}

TEST(AtomicFileConcurrency, LockedUpdatesLoseNothing) {
  TempDir dir;
  auto f = dir / "counter.json";
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        update_json_file(f, Json{{"n", 0}}, [](Json& d) {
          d["n"] = d["n"].get<int>() + 1;
          return true;
        });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(read_json_file(f).value["n"], 400);
}
