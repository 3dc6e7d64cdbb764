// The local position ledger of the spot account (`kraken_positions.json`): per pair the quantity
// held, its average cost, the resting stop's id and the time of the last change. The balance
// always decides how much is held; the ledger supplies the cost and the stop id across restarts.
// Every change rewrites the file at once, atomically, under the file's lock, from the state at the
// time of the write, so the newest state always wins. A file that does not parse is moved aside
// ("<name>.bad-<stamp>") before anything overwrites it. File errors are printed, never raised.
#pragma once

#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zetrona::brokers::kraken {

struct LedgerEntry {
  double qty = 0.0;       // base units held
  double avg_cost = 0.0;  // USD per unit
  std::string stop_txid;  // empty when none
  double ts = 0.0;        // epoch seconds of the last change
  bool empty() const { return qty == 0.0 && avg_cost == 0.0 && stop_txid.empty() && ts == 0.0; }
};

struct LedgerFields {
  std::optional<double> qty, avg_cost;
  std::optional<std::string> stop_txid;
};

class Ledger {
 public:
  static constexpr const char* FILE_NAME = "kraken_positions.json";

  Ledger(platform::Clock& clock, std::filesystem::path path);

  std::filesystem::path path() const;
  void set_path(std::filesystem::path path);

  // `_load_ledger`: the file's object replaces the map (a corrupt file is warned and moved aside).
  void load();
  // `_save_ledger`.
  void save();
  // `_ledger_get`: a copy (empty when none).
  LedgerEntry get(const std::string& wsname) const;
  std::map<std::string, LedgerEntry> entries() const;
  void set(const std::string& wsname, const LedgerFields& fields);
  void clear(const std::string& wsname);
  // `_ledger_add_fill`: a purchase (qty > 0) averages the cost in; a sale keeps it; nothing left
  // clears the entry.
  void add_fill(const std::string& wsname, double qty, double price);

  // Test hook: each save calls it with "locking" before it takes the file's lock and with "copied"
  // once it holds the copy it will write. Set before the ledger is shared.
  void _set_save_hook(std::function<void(const char* stage)> hook) { _save_hook = std::move(hook); }

 private:
  std::function<void(const char*)> _save_hook;
  platform::Clock& _clock;
  mutable std::mutex _path_mu;
  std::filesystem::path _path;
  mutable std::mutex _ledger_lock;
  std::map<std::string, LedgerEntry> _ledger;
};

}  // namespace zetrona::brokers::kraken
