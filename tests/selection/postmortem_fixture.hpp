// The account backend of a post-mortem test: the fake bound as the process's backend (the
// setting `backend_url`, with a trailing slash the client drops) and an account client on the
// test's clock holding a valid token pair the fake accepts.
#pragma once

#include "core/auth_client.hpp"
#include "core/config_manager.hpp"
#include "fakes/fake_account_backend.hpp"
#include "platform/secret_store.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace zetrona::testing {

inline std::shared_ptr<core::AuthClient> bind_account_backend(FakeAccountBackend& backend, platform::Clock& clock,
                                                              const std::filesystem::path& token_file,
                                                              const std::string& access) {
  core::update_config([&](Json& c) { c["backend_url"] = backend.base_url() + "/"; });
  core::AuthClientOptions o;
  o.base_url = backend.base_url();
  o.token_file = token_file;
  o.secrets = std::make_shared<platform::MemorySecretStore>();
  o.clock = &clock;
  auto auth = std::make_shared<core::AuthClient>(o);
  core::set_auth_client(auth);
  backend.set_pair(access, "rt-1");
  auth->save_tokens(access, "rt-1");
  return auth;
}

}  // namespace zetrona::testing
