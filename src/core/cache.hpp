// The program's two folders: the asset folder (files shipped with the program: skill texts, the
// pricing file, the page files) and the per-user data folder (journal, histories, engine files).
// Both are fixed once when the core services load; the first computation of the data folder of an
// installed build copies a fixed list of older files into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zetrona::core {

namespace fs = std::filesystem;

struct FolderInputs {
  fs::path exe_dir;                    // folder of the executable
  bool frozen = false;                 // installed build (false: run from the build tree)
  std::optional<std::string> appdata;  // the APPDATA variable, when set
  fs::path source_root;                // project root of a development run
};

struct Folders {
  fs::path root;       // ROOT
  fs::path data_root;  // DATA_ROOT
  bool frozen = false;
};

// Where the folders are, without touching the disk.
Folders compute_folders(const FolderInputs& in);
// The inputs of this process (an executable inside the build tree is a development run).
FolderInputs process_folder_inputs();

// The files copied once from the executable's folder into the data folder of an installed build.
inline constexpr const char* MIGRATED_FILES[] = {"config.json",          "journal.json",          "usage_stats.json",
                                                 "history_intraday.json", "history_crypto.json", "history_forex.json",
                                                 "auth_token.json"};
// Copies each listed file that exists in `exe_dir` and not in `data_root`, keeping its modification
// time, printing "📦 Migration ..." (or the failure) per file. Answers how many were copied.
int migrate_old_files(const fs::path& exe_dir, const fs::path& data_root);

// Computes the folders of this process once: creates the data folder and copies the older files
// (installed build), then prints the four "📂" lines. Throws std::filesystem::filesystem_error when
// the data folder cannot be created (the program cannot run without it).
const Folders& init_folders();
// Same, from given inputs (start-up code and tests of the start-up).
const Folders& init_folders(const FolderInputs& in);

// The asset folder and the data folder (computed on first use when start-up has not done it).
const fs::path& ROOT();
const fs::path& DATA_ROOT();
bool is_frozen();

// A file of the data folder; when the data folder cannot be had, the same file under
// "AppData/Roaming/ZetronaAI" in the user's home.
fs::path data_file(const std::string& name);

}  // namespace zetrona::core

namespace zetrona::core {
// Replaces the folders of this process without printing or copying (tests only). References
// handed out earlier stay valid.
void override_folders(Folders folders);
}  // namespace zetrona::core
