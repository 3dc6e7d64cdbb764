#include "core/auth_client.hpp"

#include "core/cache.hpp"
#include "core/config_manager.hpp"
#include "platform/atomic_file.hpp"
#include "platform/http_client.hpp"
#include "platform/print.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cstdio>

namespace zetrona::core {

namespace fs = std::filesystem;
using platform::print_line;

namespace {

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// base64url without padding checks; nullopt on a character outside the alphabet.
std::optional<std::string> base64url_decode(std::string s) {
  while (s.size() % 4 != 0) s += '=';
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

std::string iso_utc_micro(platform::WallTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  long long micro = ((us % 1000000) + 1000000) % 1000000;
  platform::ZonedTime z = platform::utc_parts(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", z.year, z.month, z.day, z.hour,
                z.minute, z.second, micro);
  return buf;
}

std::vector<std::string> string_list(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(platform::make_valid_utf8(v.get<std::string>()));
  return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

std::string backend_url() {
  std::string url = platform::str_or(load_config(), "backend_url", "");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? std::string(BACKEND_BASE_URL) : url;
}

fs::path auth_token_path() {
  static const fs::path path = [] {
    FolderInputs in = process_folder_inputs();
    return in.frozen ? in.exe_dir / "auth_token.json" : in.source_root / "dist" / "auth_token.json";
  }();
  return path;
}

std::string _skill_server_cache_key(const std::string& skill_name, const std::vector<std::string>& ref_files) {
  if (ref_files.empty()) return skill_name;
  std::vector<std::string> sorted = ref_files;
  std::sort(sorted.begin(), sorted.end());
  return skill_name + "::" + join(sorted, ",");
}

AuthClient::AuthClient(AuthClientOptions options) : _opt(std::move(options)) {
  if (_opt.token_file.empty()) _opt.token_file = auth_token_path();
}

platform::SecretStore& AuthClient::secrets() const { return _opt.secrets ? *_opt.secrets : secret_store(); }
platform::Clock& AuthClient::clock() const { return _opt.clock ? *_opt.clock : platform::system_clock(); }

Json AuthClient::load_tokens() const {
  // A clear file is newer than the protected copy: saving to the store removes it.
  std::error_code ec;
  if (fs::exists(_opt.token_file, ec)) {
    platform::JsonFile f = platform::read_json_file(_opt.token_file, false);
    if (f.state == platform::JsonFileState::ok && f.value.is_object()) return f.value;
    if (f.state != platform::JsonFileState::missing)
      print_line("[AUTH] Erreur lecture tokens: " + (f.error.empty() ? std::string("enregistrement invalide") : f.error));
  }
  std::optional<std::string> stored = secrets().get(TOKEN_SECRET_KEY);
  if (!stored) return Json::object();
  std::string err;
  std::optional<Json> rec = platform::parse_json(*stored, &err);
  if (!rec || !rec->is_object()) {
    print_line("[AUTH] Erreur lecture tokens: " + (err.empty() ? std::string("enregistrement invalide") : err));
    return Json::object();
  }
  return *rec;
}

void AuthClient::save_tokens(const std::string& access_token, const std::string& refresh_token,
                             const Json& user_info) {
  Json rec = Json::object();
  rec["access_token"] = access_token;
  rec["refresh_token"] = refresh_token;
  rec["saved_at"] = iso_utc_micro(clock().now());
  rec["user"] = user_info.is_null() ? Json::object() : user_info;
  std::error_code ec;
  if (secrets().set(TOKEN_SECRET_KEY, platform::dump_compact(rec))) {
    // The protected copy is the record now: a clear copy left beside the program goes.
    if (fs::exists(_opt.token_file, ec)) {
      platform::JsonFile f = platform::read_json_file(_opt.token_file, false);
      if (f.state == platform::JsonFileState::ok)
        fs::remove(_opt.token_file, ec);
      else
        platform::move_aside(_opt.token_file, clock());
    }
  } else {
    // No secret store: a file that only the user can read, written whole.
    print_line("⚠️ [AUTH] Coffre de secrets indisponible — tokens écrits dans un fichier protégé (0600)");
    fs::create_directories(_opt.token_file.parent_path(), ec);
    if (fs::exists(_opt.token_file, ec)) fs::permissions(_opt.token_file, kOwnerOnly, fs::perm_options::replace, ec);
    std::string err;
    if (!platform::write_file_atomic(_opt.token_file, platform::dump_pretty(rec), &err, kOwnerOnly))
      throw std::runtime_error("écriture des tokens impossible : " + err);
  }
  print_line("[AUTH] Tokens sauvegardés");
}

bool AuthClient::token_is_expiring(const std::string& token, int margin_sec) const {
  try {
    size_t dot = token.find('.');
    if (dot == std::string::npos) return false;
    size_t end = token.find('.', dot + 1);
    auto payload = base64url_decode(token.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1));
    if (!payload) return false;
    auto claims = platform::parse_json(*payload);
    if (!claims || !claims->is_object()) return false;
    auto exp = platform::get_number(*claims, "exp");
    if (!exp || *exp == 0) return false;
    return *exp - clock().epoch() <= margin_sec;
  } catch (...) {
    return false;
  }
}

std::string AuthClient::get_token() {
  Json rec = load_tokens();
  std::string access = platform::str_or(rec, "access_token", "");
  std::string refresh = platform::str_or(rec, "refresh_token", "");
  if (!access.empty()) {
    if (token_is_expiring(access) && !refresh.empty()) {
      print_line("[AUTH] Token expiré/proche expiration — refresh proactif");
      try {
        if (refresh_from(refresh)) {
          std::string fresh = platform::str_or(load_tokens(), "access_token", "");
          return fresh.empty() ? access : fresh;
        }
      } catch (const std::exception& e) {
        print_line(std::string("[AUTH] Refresh proactif échoué (") + e.what() + ") — token existant conservé");
      }
    }
    return access;
  }
  if (!refresh.empty()) {
    try {
      if (refresh_from(refresh)) return platform::str_or(load_tokens(), "access_token", "");
    } catch (...) {
    }
  }
  return "";
}

bool AuthClient::refresh_access_token() {
  return refresh_from(platform::str_or(load_tokens(), "refresh_token", ""));
}

// One refresh at a time. A caller that finds one in flight takes its outcome; a caller whose
// record was replaced since it read it (another refresh finished) does not spend the new
// refresh token again.
bool AuthClient::refresh_from(const std::string& seen_refresh_token) {
  std::unique_lock lk(_mu);
  if (_refreshing) {
    unsigned long long gen = _refresh_gen;
    _refresh_done.wait(lk, [&] { return _refresh_gen != gen; });
    return _last_refresh_ok;
  }
  Json rec = load_tokens();
  std::string current = platform::str_or(rec, "refresh_token", "");
  if (!seen_refresh_token.empty() && !current.empty() && current != seen_refresh_token) return true;
  _refreshing = true;
  lk.unlock();
  bool ok = false;
  try {
    ok = do_refresh(rec);
  } catch (const std::exception& e) {
    print_line(std::string("[AUTH] Erreur refresh: ") + e.what());
  }
  lk.lock();
  _refreshing = false;
  _last_refresh_ok = ok;
  ++_refresh_gen;
  lk.unlock();
  _refresh_done.notify_all();
  return ok;
}

bool AuthClient::do_refresh(const Json& record) {
  std::string refresh = platform::str_or(record, "refresh_token", "");
  if (refresh.empty()) {
    print_line("[AUTH] Pas de refresh token disponible");
    return false;
  }
  platform::HttpClient http(_opt.base_url + API_PREFIX);
  platform::HttpRequest req;
  req.method = "POST";
  req.path = "/auth/refresh";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string("Zetrona/") + CLIENT_VERSION}};
  req.body = platform::dump_compact(Json{{"refresh_token", refresh}});
  req.connect_timeout = std::min(_opt.connect_timeout, _opt.refresh_timeout);
  req.total_timeout = _opt.refresh_timeout;
  platform::HttpResponse res = http.send(req);
  if (!res.transport_ok()) {
    print_line("[AUTH] Erreur refresh: " + res.error);
    return false;
  }
  if (res.status == 401) {
    print_line(std::string("[AUTH] Refresh refusé (401) — tokens CONSERVÉS (reconnexion requise sur ") + MAKER_SITE +
               ")");
    return false;
  }
  if (res.status != 200) return false;
  std::string err;
  std::optional<Json> reply = platform::parse_json(res.body, &err);
  if (!reply || !reply->is_object()) {
    print_line("[AUTH] Erreur refresh: réponse illisible (" + (err.empty() ? std::string("pas un objet") : err) + ")");
    return false;
  }
  std::string access = platform::str_or(*reply, "access_token", "");
  if (access.empty()) {
    print_line("[AUTH] Erreur refresh: réponse sans access_token");
    return false;
  }
  // A backend that does not rotate the refresh token leaves the stored one in use.
  std::string next_refresh = platform::str_or(*reply, "refresh_token", refresh);
  Json user = platform::has_key(*reply, "user") ? (*reply)["user"]
                                                : (record.contains("user") ? record["user"] : Json(nullptr));
  try {
    save_tokens(access, next_refresh, user);
  } catch (const std::exception& e) {
    print_line(std::string("[AUTH] Erreur refresh: ") + e.what());
    return false;
  }
  print_line("[AUTH] Tokens rafraîchis avec succès");
  return true;
}

SkillDownload AuthClient::get_skill_from_server(const std::string& skill_name,
                                                const std::vector<std::string>& ref_files) {
  const std::string key = _skill_server_cache_key(skill_name, ref_files);
  {
    std::lock_guard g(_cache_mu);
    if (auto it = _downloads.find(key); it != _downloads.end()) return {SkillDownload::Kind::text, it->second, ""};
  }
  platform::HttpClient http(_opt.base_url + API_PREFIX);
  std::string path = "/skills/" + platform::url_encode(skill_name);
  if (!ref_files.empty()) path += "?refs=" + platform::url_encode(join(ref_files, ","));
  for (int pass = 0; pass < 2; ++pass) {
    Json rec = load_tokens();
    std::string access = platform::str_or(rec, "access_token", "");
    if (access.empty()) {
      print_line("[AUTH] get_skill: pas de token — fallback local");
      return {};
    }
    platform::HttpRequest req;
    req.path = path;
    req.headers = {{"Authorization", "Bearer " + access}, {"User-Agent", std::string("Zetrona/") + CLIENT_VERSION}};
    req.connect_timeout = std::min(_opt.connect_timeout, _opt.skill_timeout);
    req.total_timeout = _opt.skill_timeout;
    platform::HttpResponse res = http.send(req);
    if (!res.transport_ok()) {
      print_line("[AUTH] get_skill exception: " + res.error);
      return {SkillDownload::Kind::failed, "", res.error};
    }
    if (res.status == 200) {
      std::string err;
      std::optional<Json> body = platform::parse_json(res.body, &err);
      if (!body || !body->is_object()) {
        std::string e = "réponse non JSON (" + (err.empty() ? std::string("pas un objet") : err) + ")";
        print_line("[AUTH] get_skill exception: " + e);
        return {SkillDownload::Kind::failed, "", e};
      }
      std::string content = platform::make_valid_utf8(platform::str_or(*body, "content", ""));
      std::vector<std::string> included = string_list(*body, "refs_included");
      std::vector<std::string> missing = string_list(*body, "refs_missing");
      if (!missing.empty())
        print_line("[AUTH] SKILL '" + skill_name + "': refs manquantes côté serveur : " + join(missing, ", "));
      {
        std::lock_guard g(_cache_mu);
        _downloads[key] = content;
      }
      std::string line = "[AUTH] SKILL '" + skill_name + "' chargé depuis serveur (" +
                         std::to_string(platform::utf8_length(content)) + " chars";
      if (!included.empty()) line += " +" + std::to_string(included.size()) + " refs";
      print_line(line + ")");
      return {SkillDownload::Kind::text, content, ""};
    }
    if (res.status == 401 && pass == 0) {
      print_line("[AUTH] SKILL: token expiré — tentative refresh");
      if (!refresh_from(platform::str_or(rec, "refresh_token", ""))) return {};
      std::lock_guard g(_cache_mu);
      _downloads.erase(key);
      continue;
    }
    if (res.status == 404) {
      print_line("[AUTH] SKILL '" + skill_name + "' introuvable sur serveur");
      return {};
    }
    print_line("[AUTH] SKILL erreur " + std::to_string(res.status));
    return {};
  }
  return {};
}

void AuthClient::clear_skills_cache() {
  std::lock_guard g(_cache_mu);
  _downloads.clear();
}

namespace {
struct ClientHolder {
  std::mutex mu;
  std::shared_ptr<AuthClient> client;
};
ClientHolder& holder() {
  static auto* h = new ClientHolder();
  return *h;
}
}  // namespace

std::shared_ptr<AuthClient> auth_client() {
  std::lock_guard g(holder().mu);
  if (!holder().client) holder().client = std::make_shared<AuthClient>();
  return holder().client;
}

void set_auth_client(std::shared_ptr<AuthClient> client) {
  std::lock_guard g(holder().mu);
  holder().client = std::move(client);
}

Json load_tokens() { return auth_client()->load_tokens(); }
void save_tokens(const std::string& access_token, const std::string& refresh_token, const Json& user_info) {
  auth_client()->save_tokens(access_token, refresh_token, user_info);
}
bool _token_is_expiring(const std::string& token, int margin_sec) {
  return auth_client()->token_is_expiring(token, margin_sec);
}
std::string get_token() { return auth_client()->get_token(); }
bool refresh_access_token() { return auth_client()->refresh_access_token(); }
SkillDownload get_skill_from_server(const std::string& skill_name, const std::vector<std::string>& ref_files) {
  return auth_client()->get_skill_from_server(skill_name, ref_files);
}
void clear_skills_cache() { auth_client()->clear_skills_cache(); }

}  // namespace zetrona::core
