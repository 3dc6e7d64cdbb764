// Protected storage for secrets (API keys, tokens). The Secret Service (through libsecret) where one
// runs; else a file readable only by the user (0600), with a printed warning; an in-memory store
// for tests. A secret value is never printed, logged or put in an error text.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zetrona::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<std::string> get(const std::string& key) = 0;
  virtual bool set(const std::string& key, const std::string& value) = 0;
  virtual bool remove(const std::string& key) = 0;
  virtual std::string kind() const = 0;
};

class MemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> get(const std::string& key) override;
  bool set(const std::string& key, const std::string& value) override;
  bool remove(const std::string& key) override;
  std::string kind() const override { return "memory"; }

 private:
  std::mutex _mu;
  std::map<std::string, std::string> _values;
};

// A JSON object of secrets in one file, always written with rights 0600.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file);
  std::optional<std::string> get(const std::string& key) override;
  bool set(const std::string& key, const std::string& value) override;
  bool remove(const std::string& key) override;
  std::string kind() const override { return "file"; }
  const std::filesystem::path& file() const { return _file; }

 private:
  std::filesystem::path _file;
};

// The Secret Service of the desktop session (GNOME Keyring, KWallet...), items under the schema
// "ai.zetrona.Secret" with the attribute "key".
class LibsecretStore final : public SecretStore {
 public:
  // Answers null when no Secret Service answers.
  static std::unique_ptr<LibsecretStore> open();
  std::optional<std::string> get(const std::string& key) override;
  bool set(const std::string& key, const std::string& value) override;
  bool remove(const std::string& key) override;
  std::string kind() const override { return "secret-service"; }
};

// The Secret Service when it runs, else the 0600 file `fallback_file` (a warning is printed).
std::unique_ptr<SecretStore> open_default_secret_store(const std::filesystem::path& fallback_file);

}  // namespace zetrona::platform
