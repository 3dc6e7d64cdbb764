// The core's stores of an app test: settings, secrets and folders in the test's folder, the
// journal and the scan cache on the test's clock (the cache emptied), and an account client of
// the given backend installed as the process's own. `release_core_stores` undoes the process-wide
// parts at the end.
#pragma once

#include "core/auth_client.hpp"
#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "core/journal.hpp"
#include "core/scan_cache.hpp"
#include "fakes/test_support.hpp"
#include "platform/secret_store.hpp"

#include <memory>
#include <string>

namespace zetrona::app::test {

inline std::shared_ptr<core::AuthClient> install_core_stores(const testing::TempDir& dir, platform::Clock& clock,
                                                             const std::string& backend_url) {
  core::set_config_path(dir / "config.json");
  core::set_secret_store(std::make_shared<platform::MemorySecretStore>());
  core::override_folders({dir.path(), dir / "data", false});
  core::set_journal_clock(&clock);
  core::set_scan_cache_clock(&clock);
  core::clear_scan_cache();
  core::AuthClientOptions o;
  o.base_url = backend_url;
  o.token_file = dir / "dist" / "auth_token.json";
  o.secrets = std::make_shared<platform::MemorySecretStore>();
  o.clock = &clock;
  auto auth = std::make_shared<core::AuthClient>(o);
  core::set_auth_client(auth);
  return auth;
}

inline void release_core_stores() {
  core::set_auth_client(nullptr);
  core::set_journal_clock(nullptr);
  core::set_scan_cache_clock(nullptr);
}

}  // namespace zetrona::app::test
