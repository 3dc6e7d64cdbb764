#include "platform/secret_store.hpp"

#include "platform/atomic_file.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/print.hpp"

#include <libsecret/secret.h>

namespace zetrona::platform {

std::optional<std::string> MemorySecretStore::get(const std::string& key) {
  std::lock_guard g(_mu);
  auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  return it->second;
}

bool MemorySecretStore::set(const std::string& key, const std::string& value) {
  std::lock_guard g(_mu);
  _values[key] = value;
  return true;
}

bool MemorySecretStore::remove(const std::string& key) {
  std::lock_guard g(_mu);
  _values.erase(key);
  return true;
}

FileSecretStore::FileSecretStore(std::filesystem::path file) : _file(std::move(file)) {}

std::optional<std::string> FileSecretStore::get(const std::string& key) {
  std::lock_guard g(path_lock(_file));
  JsonFile f = read_json_file(_file, false);
  if (f.state != JsonFileState::ok) return std::nullopt;
  return get_string(f.value, key);
}

namespace {
bool update_secret_file(const std::filesystem::path& file, const std::function<void(Json&)>& change) {
  std::lock_guard g(path_lock(file));
  JsonFile f = read_json_file(file, true);
  if (f.state == JsonFileState::unreadable) return false;
  Json doc = f.state == JsonFileState::ok && f.value.is_object() ? f.value : Json::object();
  change(doc);
  bool ok = write_file_atomic(file, dump_pretty(doc), nullptr, std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write);
  std::error_code ec;
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return ok;
}

const SecretSchema* schema() {
  static const SecretSchema s = {"ai.zetrona.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}
}  // namespace

bool FileSecretStore::set(const std::string& key, const std::string& value) {
  return update_secret_file(_file, [&](Json& d) { d[key] = value; });
}

bool FileSecretStore::remove(const std::string& key) {
  return update_secret_file(_file, [&](Json& d) { d.erase(key); });
}

std::unique_ptr<LibsecretStore> LibsecretStore::open() {
  if (!env_var("DBUS_SESSION_BUS_ADDRESS")) return nullptr;
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "key", "__probe__", nullptr);
  if (err) {
    g_error_free(err);
    return nullptr;
  }
  if (pw) secret_password_free(pw);
  return std::make_unique<LibsecretStore>();
}

std::optional<std::string> LibsecretStore::get(const std::string& key) {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "key", key.c_str(), nullptr);
  if (err) {
    g_error_free(err);
    return std::nullopt;
  }
  if (!pw) return std::nullopt;
  std::string v(pw);
  secret_password_free(pw);
  return v;
}

bool LibsecretStore::set(const std::string& key, const std::string& value) {
  GError* err = nullptr;
  std::string label = "Zetrona AI - " + key;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &err, "key", key.c_str(), nullptr);
  if (err) g_error_free(err);
  return ok;
}

bool LibsecretStore::remove(const std::string& key) {
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "key", key.c_str(), nullptr);
  if (err) {
    g_error_free(err);
    return false;
  }
  return true;
}

std::unique_ptr<SecretStore> open_default_secret_store(const std::filesystem::path& fallback_file) {
  if (auto s = LibsecretStore::open()) return s;
  print_line("⚠️ Coffre de secrets du système indisponible : les clés sont gardées dans " +
             fallback_file.filename().string() + " (lisible par vous seul)");
  return std::make_unique<FileSecretStore>(fallback_file);
}

}  // namespace zetrona::platform
