// The public feed's depth and trade messages read in place (simdjson On-Demand, no document
// built), with the same rules as the document readers of bitunix_wire (`parse_levels`,
// `parse_trades`): nullopt for any message it does not read in place (pings, tickers, other
// channels, shapes the venue does not send, text that is not JSON), which the caller then parses
// whole.
#pragma once

#include "brokers/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zetrona::brokers::bitunix {

struct PublicMessage {
  enum class Kind { depth, trade };
  Kind kind = Kind::depth;
  std::string symbol;                                   // empty when the message names none
  std::vector<std::pair<double, double>> bids, asks;    // depth
  std::vector<TapeTrade> trades;                        // trade, `seq` left for the feed to number
};

std::optional<PublicMessage> read_public_in_place(std::string_view text, double arrival);

}  // namespace zetrona::brokers::bitunix
