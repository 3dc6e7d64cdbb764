// The symbol check every order entry point makes once the venue's own mapping is applied: the
// caller's text holds no control character and the venue's form of it is strict, so nothing else
// reaches a request, a path or a message.
#pragma once

#include <optional>
#include <string>

namespace zetrona::brokers {

// The strict form of a venue symbol ("BTC/USD", "BTCUSDT", "EUR_USD", "BRK.B"): 1 to 24 ASCII
// letters and digits, in groups joined by one "/", "_", "." or "-". Control characters, quotes,
// spaces, "&", "=", "..", a leading or trailing separator never pass.
bool strict_symbol(const std::string& mapped);
// nullopt when `raw` (as the caller gave it) holds no control character and `mapped` (the venue's
// form of it) is strict; else "Symbole invalide : « … » — rien n'est envoyé".
std::optional<std::string> symbol_refusal(const std::string& raw, const std::string& mapped);

}  // namespace zetrona::brokers
