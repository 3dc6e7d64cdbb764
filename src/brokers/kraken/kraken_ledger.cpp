#include "brokers/kraken/kraken_ledger.hpp"

#include "platform/atomic_file.hpp"
#include "platform/print.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zetrona::brokers::kraken {

using platform::print_line;

namespace {
Json entry_json(const LedgerEntry& e) {
  Json j = Json::object();
  j["qty"] = e.qty;
  j["avg_cost"] = e.avg_cost;
  j["stop_txid"] = e.stop_txid;
  j["ts"] = e.ts;
  return j;
}
LedgerEntry entry_of(const Json& j) {
  LedgerEntry e;
  if (!j.is_object()) return e;
  e.qty = platform::num_or(j, "qty", 0.0);
  e.avg_cost = platform::num_or(j, "avg_cost", 0.0);
  e.stop_txid = platform::str_or(j, "stop_txid", "");
  e.ts = platform::num_or(j, "ts", 0.0);
  return e;
}
// Temporary files of writes that never finished ("<name>.tmp-<pid>-<n>", left by a process that
// was killed mid-write): removed when their process is gone. A live process's are its own.
void remove_stale_temporaries(const std::filesystem::path& file) {
  std::error_code ec;
  const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const std::string prefix = file.filename().string() + ".tmp-";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos) continue;
    long long pid = 0;
    bool digits = true;
    for (size_t i = 0; i < dash; ++i) {
      if (rest[i] < '0' || rest[i] > '9' || pid > 100000000) digits = false;
      else pid = pid * 10 + (rest[i] - '0');
    }
    if (!digits || pid == static_cast<long long>(::getpid())) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
  }
}
}  // namespace

Ledger::Ledger(platform::Clock& clock, std::filesystem::path path) : _clock(clock), _path(std::move(path)) {}

std::filesystem::path Ledger::path() const {
  std::lock_guard g(_path_mu);
  return _path;
}

void Ledger::set_path(std::filesystem::path path) {
  std::lock_guard g(_path_mu);
  _path = std::move(path);
}

void Ledger::load() {
  const auto p = path();
  std::lock_guard file(platform::path_lock(p));
  remove_stale_temporaries(p);
  auto read = platform::read_json_file(p, true);
  if (read.state == platform::JsonFileState::missing) return;
  if (read.state != platform::JsonFileState::ok) {
    print_line("⚠️ Kraken registre (lecture) : " + read.error);
    return;
  }
  if (!read.value.is_object()) {
    // Not the ledger's shape: kept aside rather than overwritten by the next change.
    platform::move_aside(p, _clock);
    print_line("⚠️ Kraken registre (lecture) : le fichier ne contient pas un objet JSON");
    return;
  }
  std::map<std::string, LedgerEntry> m;
  for (const auto& [k, v] : read.value.items()) m[k] = entry_of(v);
  size_t n;
  {
    std::lock_guard g(_ledger_lock);
    _ledger = std::move(m);
    n = _ledger.size();
  }
  print_line("📒 Kraken registre rechargé : " + std::to_string(n) + " position(s)");
}

void Ledger::save() {
  const auto p = path();
  // The copy is taken under the file's lock: whichever writer goes last writes the newest state.
  if (_save_hook) _save_hook("locking");
  std::lock_guard file(platform::path_lock(p));
  Json doc = Json::object();
  {
    std::lock_guard g(_ledger_lock);
    for (const auto& [k, e] : _ledger) doc[k] = entry_json(e);
  }
  if (_save_hook) _save_hook("copied");
  std::string error;
  if (!platform::write_json_file(p, doc, &error)) print_line("⚠️ Kraken registre (écriture) : " + error);
}

LedgerEntry Ledger::get(const std::string& wsname) const {
  std::lock_guard g(_ledger_lock);
  auto it = _ledger.find(wsname);
  return it == _ledger.end() ? LedgerEntry{} : it->second;
}

std::map<std::string, LedgerEntry> Ledger::entries() const {
  std::lock_guard g(_ledger_lock);
  return _ledger;
}

void Ledger::set(const std::string& wsname, const LedgerFields& fields) {
  {
    std::lock_guard g(_ledger_lock);
    auto [it, created] = _ledger.try_emplace(wsname);
    if (created) it->second.ts = _clock.epoch();
    if (fields.qty) it->second.qty = *fields.qty;
    if (fields.avg_cost) it->second.avg_cost = *fields.avg_cost;
    if (fields.stop_txid) it->second.stop_txid = *fields.stop_txid;
    it->second.ts = _clock.epoch();
  }
  save();
}

void Ledger::clear(const std::string& wsname) {
  {
    std::lock_guard g(_ledger_lock);
    _ledger.erase(wsname);
  }
  save();
}

void Ledger::add_fill(const std::string& wsname, double qty, double price) {
  {
    std::lock_guard g(_ledger_lock);
    auto it = _ledger.find(wsname);
    const LedgerEntry old = it == _ledger.end() ? LedgerEntry{} : it->second;
    const double nq = old.qty + qty;
    if (nq <= 0) {
      _ledger.erase(wsname);
    } else {
      LedgerEntry e = old;
      if (it == _ledger.end()) e.stop_txid.clear();
      if (qty > 0) e.avg_cost = (old.qty * old.avg_cost + qty * price) / nq;
      e.qty = nq;
      e.ts = _clock.epoch();
      _ledger[wsname] = e;
    }
  }
  save();
}

}  // namespace zetrona::brokers::kraken
