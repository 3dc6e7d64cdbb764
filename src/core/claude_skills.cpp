// Skill texts: the loader cache, the resolution order (account backend with its retries and
// down-window, the local skill folders, the older single files), the reference files of the
// intraday scan and the shared map of mode skills.
#include "core/auth_client.hpp"
#include "core/cache.hpp"
#include "core/claude_client.hpp"

#include "platform/atomic_file.hpp"
#include "platform/numbers.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace zetrona::core {

namespace fs = std::filesystem;
using platform::print_line;

namespace {

constexpr int kServerTries = 3;
constexpr int kServerDelaySec = 5;

struct LoaderState {
  std::mutex mu;
  std::map<std::string, std::string> texts;  // skill key -> non-empty text
  double down_ts = 0;                         // epoch seconds, 0 when the backend is not marked down
};

LoaderState& loader() {
  static auto* s = new LoaderState();
  return *s;
}

const char* legacy_file(const std::string& skill) {
  if (skill == "intraday-scanner-smallcaps") return "SKILL_intraday.md";
  if (skill == "crypto-scanner") return "SKILL_crypto.md";
  if (skill == "forex-swing-scanner") return "SKILL_forex.md";
  if (skill == "alpha-board") return "SKILL_alpha-board.md";
  return nullptr;
}

// Names become path parts and URL parts: one plain component, never a way out of the folder.
bool safe_name(const std::string& n) {
  if (n.empty() || n == "." || n == "..") return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  }) && n.find("..") == std::string::npos;
}

std::string read_text(const fs::path& p) {
  platform::FileRead r = platform::read_file(p);
  if (r.status != platform::ReadStatus::ok)
    throw SkillReadError("Lecture impossible du skill " + p.string() + " : " +
                         (r.error.empty() ? std::string("fichier absent") : r.error));
  return platform::make_valid_utf8(r.data);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A heading of one to three '#' at `i`, white space, then the protocol title (any case).
size_t protocol_heading_end(const std::string& t, size_t i) {
  size_t run = 0;
  while (i + run < t.size() && t[i + run] == '#') ++run;
  if (run == 0 || run > 3) return std::string::npos;
  size_t j = i + run;
  while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
  static const std::string title = "protocole de modification";
  if (j + title.size() > t.size()) return std::string::npos;
  for (size_t k = 0; k < title.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(t[j + k])) != title[k]) return std::string::npos;
  return j + title.size();
}

// Position of the next line feed followed by a heading of one to three '#' and white space.
size_t next_heading(const std::string& t, size_t from) {
  for (size_t p = t.find('\n', from); p != std::string::npos; p = t.find('\n', p + 1)) {
    size_t run = 0;
    while (p + 1 + run < t.size() && t[p + 1 + run] == '#') ++run;
    if (run >= 1 && run <= 3 && p + 1 + run < t.size() && std::isspace(static_cast<unsigned char>(t[p + 1 + run])))
      return p;
  }
  return t.size();
}

}  // namespace

// Drops every section headed "PROTOCOLE DE MODIFICATION" (the editing rules of the older files).
std::string strip_modification_protocol(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '#') {
      if (size_t head_end = protocol_heading_end(text, i); head_end != std::string::npos) {
        i = next_heading(text, head_end);
        continue;
      }
      // Skip the rest of a '#' run so that "####" is not read as a shorter heading.
      size_t j = i;
      while (j < text.size() && text[j] == '#') ++j;
      if (j - i > 3) {
        out.append(text, i, j - i - 3);
        i = j - 3;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

namespace {

std::string resolve(const std::string& skill_name, const std::vector<std::string>& ref_files) {
  platform::Clock& clock = claude_clock();
  double down;
  {
    std::lock_guard g(loader().mu);
    down = loader().down_ts;
  }
  double now = clock.epoch();
  if (down != 0 && now - down < SRV_DOWN_COOLDOWN) {
    int left = static_cast<int>(SRV_DOWN_COOLDOWN - (now - down));
    print_line("⏭️ [skill_loader] Serveur marqué indisponible (retry auto dans " + std::to_string(left) +
               "s) — fallback local direct pour " + skill_name);
  } else {
    for (int attempt = 0; attempt < kServerTries; ++attempt) {
      SkillDownload d = get_skill_from_server(skill_name, ref_files);
      if (d.kind == SkillDownload::Kind::text && !d.text.empty()) {
        {
          std::lock_guard g(loader().mu);
          loader().down_ts = 0;
        }
        print_line("✅ [skill_loader] SKILL [" + skill_name + "] chargé depuis le serveur");
        return platform::trim(d.text);
      }
      if (d.kind != SkillDownload::Kind::failed) break;
      if (attempt < kServerTries - 1) {
        print_line("⚠️ [skill_loader] Serveur indisponible pour " + skill_name + " (tentative " +
                   std::to_string(attempt + 1) + "/" + std::to_string(kServerTries) + ") : " + d.error +
                   " — retry dans " + std::to_string(kServerDelaySec) + "s");
        clock.sleep_for(std::chrono::seconds(kServerDelaySec));
      } else {
        {
          std::lock_guard g(loader().mu);
          loader().down_ts = clock.epoch();
        }
        print_line("⚠️ [skill_loader] Serveur indisponible pour " + skill_name + " après " +
                   std::to_string(kServerTries) + " tentatives : " + d.error + " — fallback local pendant " +
                   std::to_string(static_cast<int>(SRV_DOWN_COOLDOWN)) + "s");
      }
    }
  }

  const fs::path folder = ROOT() / "skills" / skill_name;
  const fs::path local = folder / "SKILL.md";
  if (is_file(local)) {
    std::string text = read_text(local);
    for (const auto& ref : ref_files) {
      if (!safe_name(ref)) continue;
      fs::path rp = folder / "references" / ref;
      if (is_file(rp)) text += "\n\n---\n\n" + read_text(rp);
    }
    return platform::trim(text);
  }
  const char* legacy = legacy_file(skill_name);
  const fs::path legacy_path = legacy ? ROOT() / legacy : ROOT() / "?";
  if (legacy && is_file(legacy_path)) {
    print_line(std::string("⚠️ [skill_loader] Fallback legacy : ") + legacy);
    return platform::trim(strip_modification_protocol(read_text(legacy_path)));
  }
  throw SkillNotFoundError("Skill '" + skill_name + "' introuvable — serveur et local.\n  Cherché : " + local.string() +
                           "\n  Legacy  : " + legacy_path.string());
}

}  // namespace

std::string _load_skill_file(const std::string& skill_name, const std::vector<std::string>& ref_files) {
  if (!safe_name(skill_name)) throw SkillNotFoundError("Skill '" + skill_name + "' introuvable — nom invalide.");
  const std::string key = _skill_server_cache_key(skill_name, ref_files);
  {
    std::lock_guard g(loader().mu);
    if (auto it = loader().texts.find(key); it != loader().texts.end() && !it->second.empty()) return it->second;
  }
  std::string text = resolve(skill_name, ref_files);
  if (!text.empty()) {
    std::lock_guard g(loader().mu);
    loader().texts[key] = text;
  }
  return text;
}

double _srv_down_ts() {
  std::lock_guard g(loader().mu);
  return loader().down_ts;
}

void reset_skill_loader() {
  std::lock_guard g(loader().mu);
  loader().texts.clear();
  loader().down_ts = 0;
}

std::vector<std::string> _infer_intraday_refs(const Json& ctx) {
  auto flag = [&](const char* k) { return ctx.is_object() && platform::bool_or(ctx, k, false); };
  if (flag("full_scan"))
    return {"scalp-cn.md", "scalp-us.md", "continuation.md", "squeeze-meme.md",
            "ownership.md", "sizing-score.md", "compliance-squeeze.md"};
  std::vector<std::string> refs;
  if (flag("is_cn")) refs.push_back("scalp-cn.md");
  if (flag("is_us_pump")) refs.push_back("scalp-us.md");
  if (ctx.is_object() && platform::num_or(ctx, "move_pct", 0) > 50) refs.push_back("continuation.md");
  if (flag("has_rsplit")) refs.push_back("squeeze-meme.md");
  if (flag("needs_ownership")) refs.push_back("ownership.md");
  if (flag("compliance_risk")) {
    refs.push_back("compliance-squeeze.md");
    if (std::find(refs.begin(), refs.end(), "ownership.md") == refs.end()) refs.push_back("ownership.md");
  }
  return refs;
}

namespace {

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return platform::dump_compact(*it);
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

double loose_number(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? d : 0;
  }
  if (!v.is_string()) return 0;
  std::string s;
  for (char c : v.get_ref<const std::string&>())
    if (c != '$' && c != ',') s += c;
  return platform::parse_number(platform::trim(s)).value_or(0);
}

}  // namespace

bool _detect_compliance_risk(const Json& base, const Json& news, const Json& raw_data) {
  std::string pool = platform::to_lower_ascii(text_of(news, "title") + " " + text_of(raw_data, "edgar") + " " +
                                              text_of(base, "notes") + " " + text_of(news, "summary"));
  static const char* keywords[] = {"delisting",       "delist",          "compliance",     "nasdaq notice",
                                   "bid price",       "stockholders equity", "listing rule", "non-compliance",
                                   "noncompliance",   "regain compliance", "continued listing", "deficiency"};
  for (const char* k : keywords) {
    if (pool.find(k) != std::string::npos) {
      print_line("⚠️ COMPLIANCE RISK détecté — mots-clés trouvés dans les données");
      return true;
    }
  }
  double mcap = base.is_object() && base.contains("mcap_raw") ? loose_number(base["mcap_raw"]) : 0;
  Json price_v = nullptr;
  if (base.is_object()) {
    if (base.contains("price_live") && truthy(base["price_live"])) price_v = base["price_live"];
    else if (base.contains("price") && truthy(base["price"])) price_v = base["price"];
  }
  double price = loose_number(price_v);
  if (mcap < 20'000'000 && price > 0 && price < 1.5) {
    print_line("⚠️ COMPLIANCE RISK possible — nano-cap $" + platform::format_fixed(mcap / 1e6, 1) + "M + prix $" +
               platform::format_fixed(price, 2));
    return true;
  }
  return false;
}

SkillTextMap::SkillTextMap() {
  for (const char* k : {"intraday", "crypto", "forex", "alpha-board"}) _texts[k] = "";
}

std::string SkillTextMap::get(const std::string& key) const {
  std::lock_guard g(_mu);
  auto it = _texts.find(key);
  return it == _texts.end() ? std::string() : it->second;
}

void SkillTextMap::set(const std::string& key, std::string text) {
  std::lock_guard g(_mu);
  _texts[key] = std::move(text);
}

bool SkillTextMap::contains(const std::string& key) const {
  std::lock_guard g(_mu);
  return _texts.count(key) > 0;
}

std::map<std::string, std::string> SkillTextMap::snapshot() const {
  std::lock_guard g(_mu);
  return _texts;
}

SkillTextMap& _skill_cache() {
  static auto* m = new SkillTextMap();
  return *m;
}

bool preload_all_skills() {
  static const std::pair<const char*, const char*> modes[] = {{"intraday", "intraday-scanner-smallcaps"},
                                                              {"crypto", "crypto-scanner"},
                                                              {"forex", "forex-swing-scanner"},
                                                              {"alpha-board", "alpha-board"}};
  bool any = false;
  for (const auto& [mode, skill] : modes) {
    try {
      std::string text = _load_skill_file(skill);
      _skill_cache().set(mode, text);
      size_t chars = platform::utf8_length(text);
      print_line(std::string("✅ SKILL [") + mode + "] préchargé : " + std::to_string(chars) + " chars (~" +
                 std::to_string(static_cast<long long>(std::floor(static_cast<double>(chars) / 3.5))) + " tokens)");
      any = true;
    } catch (const std::exception& e) {
      print_line(std::string("⚠️ SKILL [") + mode + "] introuvable : " + e.what());
    }
  }
  return any;
}

bool preload_skill() { return preload_all_skills(); }

void clear_skill_cache() {
  reset_skill_loader();
  clear_skills_cache();
  print_line("🗑️ [skill_loader] Cache SKILL vidé — refetch immédiat...");
  preload_all_skills();
}

}  // namespace zetrona::core
