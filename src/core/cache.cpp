#include "core/cache.hpp"

#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/print.hpp"

#include <mutex>
#include <vector>
#include "build_paths.hpp"

namespace zetrona::core {

namespace {
std::mutex& folders_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
Folders*& folders_slot() {
  static Folders* f = nullptr;
  return f;
}
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.lexically_normal().string(), p = parent.lexically_normal().string();
  if (p.empty()) return false;
  if (p.back() != '/') p += '/';
  return (c + "/").rfind(p, 0) == 0;
}
}  // namespace

Folders compute_folders(const FolderInputs& in) {
  Folders f;
  f.frozen = in.frozen;
  if (!in.frozen) {
    f.root = in.source_root;
    f.data_root = in.source_root;
    return f;
  }
  f.root = in.exe_dir;
  f.data_root = (in.appdata ? fs::path(*in.appdata) : in.exe_dir) / "ZetronaAI";
  return f;
}

FolderInputs process_folder_inputs() {
  FolderInputs in;
  in.exe_dir = platform::executable_dir();
  in.appdata = platform::env_var("APPDATA");
  in.source_root = ZETRONA_SOURCE_DIR;
  in.frozen = !inside(in.exe_dir, ZETRONA_BINARY_DIR);
  return in;
}

int migrate_old_files(const fs::path& exe_dir, const fs::path& data_root) {
  int copied = 0;
  for (const char* name : MIGRATED_FILES) {
    fs::path src = exe_dir / name, dst = data_root / name;
    std::error_code ec;
    if (!fs::exists(src, ec) || fs::exists(dst, ec)) continue;
    try {
      // Through the atomic writer: a crash mid-copy leaves no truncated file that would block
      // every later copy.
      platform::FileRead in = platform::read_file(src);
      if (in.status != platform::ReadStatus::ok) throw std::runtime_error(in.error.empty() ? "lecture impossible" : in.error);
      std::string err;
      if (!platform::write_file_atomic(dst, in.data, &err, fs::status(src).permissions())) throw std::runtime_error(err);
      fs::last_write_time(dst, fs::last_write_time(src));
      platform::print_line(std::string("📦 Migration ") + name + " → " + dst.string());
      ++copied;
    } catch (const std::exception& e) {
      platform::print_line(std::string("⚠️ Migration ") + name + " échouée : " + e.what());
    }
  }
  return copied;
}

const Folders& init_folders(const FolderInputs& in) {
  std::lock_guard g(folders_mutex());
  if (folders_slot()) return *folders_slot();
  Folders f = compute_folders(in);
  if (f.frozen) {
    fs::create_directories(f.data_root);
    migrate_old_files(in.exe_dir, f.data_root);
  }
  platform::print_line("📂 _ROOT      = " + f.root.string());
  platform::print_line("📂 _DATA_ROOT = " + f.data_root.string());
  platform::print_line(std::string("📂 frozen     = ") + (f.frozen ? "True" : "False"));
  platform::print_line(std::string("📂 writable   = ") +
                       (platform::is_writable_dir(f.data_root) ? "True" : "False"));
  folders_slot() = new Folders(std::move(f));
  return *folders_slot();
}

const Folders& init_folders() {
  {
    std::lock_guard g(folders_mutex());
    if (folders_slot()) return *folders_slot();
  }
  return init_folders(process_folder_inputs());
}

const fs::path& ROOT() { return init_folders().root; }
const fs::path& DATA_ROOT() { return init_folders().data_root; }
bool is_frozen() { return init_folders().frozen; }

fs::path data_file(const std::string& name) {
  try {
    return DATA_ROOT() / name;
  } catch (const std::exception&) {
    return platform::home_dir() / "AppData" / "Roaming" / "ZetronaAI" / name;
  }
}

}  // namespace zetrona::core

namespace zetrona::core {
void override_folders(Folders folders) {
  // A replaced set stays alive, and held, for the readers that kept a reference to it.
  static auto* replaced = new std::vector<const Folders*>();
  std::lock_guard g(folders_mutex());
  if (folders_slot()) replaced->push_back(folders_slot());
  folders_slot() = new Folders(std::move(folders));
}
}  // namespace zetrona::core
