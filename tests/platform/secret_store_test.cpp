#include "platform/secret_store.hpp"

#include "fakes/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace zetrona::platform;

TEST(SecretStore, FileFallbackIsReadableByTheUserOnly) {
  zetrona::testing::TempDir dir;
  FileSecretStore store(dir / "secrets.json");
  EXPECT_FALSE(store.get("k"));
  ASSERT_TRUE(store.set("k", "v1"));
  ASSERT_TRUE(store.set("j", "v2"));
  EXPECT_EQ(store.get("k"), "v1");
  struct stat st {};
  ::stat((dir / "secrets.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  store.remove("k");
  EXPECT_FALSE(store.get("k"));
  EXPECT_EQ(store.get("j"), "v2");
}

TEST(SecretStore, DefaultFallsBackToTheFileWithoutASecretService) {
  zetrona::testing::TempDir dir;
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = bus ? bus : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::testing::internal::CaptureStdout();
  auto store = open_default_secret_store(dir / "s.json");
  std::string out = ::testing::internal::GetCapturedStdout();
  if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_EQ(store->kind(), "file");
  EXPECT_NE(out.find("⚠️"), std::string::npos);
}
