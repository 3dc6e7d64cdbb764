// Where the program and the user's folders are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zetrona::platform {

namespace fs = std::filesystem;

// Folder of the running executable.
fs::path executable_dir();
// A set, non-empty environment variable.
std::optional<std::string> env_var(const char* name);
// Sets (or, with an empty value, removes) an environment variable. Reads through `env_var` and
// writes through here are serialised, so threads may change a variable while others read it.
void set_env_var(const char* name, const std::string& value);
// The user's home folder ($HOME, else the password database).
fs::path home_dir();
// The Downloads folder under the home folder.
fs::path downloads_dir();
// Whether this process may create files in `dir`.
bool is_writable_dir(const fs::path& dir);

}  // namespace zetrona::platform
