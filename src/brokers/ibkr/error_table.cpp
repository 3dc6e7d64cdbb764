#include "brokers/ibkr/error_table.hpp"

#include "platform/text.hpp"

namespace zetrona::brokers {

const std::map<int, std::pair<std::string, std::string>>& IBKR_ERROR_MEANINGS() {
  static const auto* table = new std::map<int, std::pair<std::string, std::string>>{
      {200, {"CONTRAT INTROUVABLE", "Le symbole n'existe pas chez IBKR ou l'exchange est mauvais."}},
      {201,
       {"IBKR REFUSE LE SYMBOLE",
        "Titre en CLOSE-ONLY (gestion du risque IBKR) ou permissions de trading insuffisantes. Tu peux fermer une "
        "position existante mais PAS en ouvrir une nouvelle. ⚠️ CE N'EST PAS UN BUG ZETRONA — c'est une "
        "restriction IBKR sur ce titre. Fréquent sur les small caps low-float très volatils."}},
      {202, {"ORDRE ANNULÉ", "Annulation demandée ou déclenchée par TWS."}},
      {203, {"SYMBOLE INTERDIT", "Le titre n'est pas disponible pour ce compte (restriction réglementaire)."}},
      {321, {"ORDRE INVALIDE", "Paramètre d'ordre refusé par le serveur IBKR."}},
      {354, {"PAS D'ABONNEMENT MARKET DATA", "Le compte n'a pas les données de marché pour ce titre."}},
      {10147, {"ORDRE INEXISTANT", "L'orderId à annuler n'existe pas / plus."}},
      {10148, {"ORDRE NON ANNULABLE", "L'ordre est déjà exécuté ou dans un état final."}},
  };
  return *table;
}

Json BrokerErrorInfo::to_json() const {
  Json j = Json::object();
  j["code"] = code;
  j["title"] = title;
  j["meaning"] = meaning;
  j["broker_refusal"] = broker_refusal;
  j["raw"] = platform::make_valid_utf8(raw);
  return j;
}

BrokerErrorInfo explain_ibkr_error(int code, const std::string& raw) {
  BrokerErrorInfo info;
  info.code = code;
  const auto& table = IBKR_ERROR_MEANINGS();
  auto it = table.find(code);
  if (it != table.end()) {
    info.title = it->second.first;
    info.meaning = it->second.second;
  } else {
    info.title = "REJET TWS";
    info.meaning = "Code non répertorié — voir le message brut.";
  }
  info.broker_refusal = code == 201 || code == 203;
  info.raw = platform::utf8_cut(raw, 400);
  return info;
}

BrokerErrorInfo extract_reject_reason(const std::vector<OrderLogEntry>& log) {
  std::string raw;
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->error_code != 0) return explain_ibkr_error(it->error_code, it->message);
    if (raw.empty() && !it->message.empty()) raw = it->message;
  }
  BrokerErrorInfo info;
  info.title = "REJET TWS";
  info.raw = platform::utf8_cut(raw, 400);
  return info;
}

}  // namespace zetrona::brokers
