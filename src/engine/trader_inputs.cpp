#include "engine/trader_inputs.hpp"

#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace zetrona::engine {

namespace {

std::string shown(const Json& v) {
  return platform::utf8_cut(v.is_string() ? v.get<std::string>() : platform::dump_compact(v), 40);
}

bool unset(const Json& profile, const char* key) {
  if (!profile.is_object() || !profile.contains(key)) return true;
  const Json& v = profile[key];
  if (v.is_null()) return true;
  if (v.is_string() && platform::trim(v.get<std::string>()).empty()) return true;
  auto d = platform::get_number(profile, key);
  return d && *d == 0;
}

}  // namespace

std::optional<std::string> profile_risk_refusal(const Json& profile) {
  struct Field {
    const char* key;
    const char* label;
  };
  for (const Field f : {Field{"capital", "Capital"}, Field{"risk", "Risque par trade (%)"}}) {
    if (unset(profile, f.key)) continue;
    auto d = platform::get_number(profile, f.key);
    if (!d || !(*d > 0))
      return "❌ " + std::string(f.label) + " du profil trader invalide : « " + shown(profile[f.key]) +
             " » — un nombre positif est requis. Corrige le profil puis relance.";
  }
  auto risk = platform::get_number(profile, "risk");
  if (risk && *risk > 100)
    return "❌ Risque par trade (%) du profil trader invalide : « " + shown(profile["risk"]) +
           " » — au-dessus de 100 % du capital. Corrige le profil puis relance.";
  return std::nullopt;
}

std::optional<std::string> order_value_refusal(const std::string& field, double value) {
  if (std::isfinite(value) && value >= 0) return std::nullopt;
  return "❌ Trade direct refusé — " + field + " invalide : « " + platform::format_number(value) +
         " » — un nombre positif est requis (0 = aucun).";
}

}  // namespace zetrona::engine
