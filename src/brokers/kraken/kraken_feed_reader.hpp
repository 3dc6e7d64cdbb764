// The version 2 feed's book and trade messages read into plain records, without I/O. Two readers
// give the same records: `read_feed_in_place` reads the message text where it lies (no document
// is built; the level texts are kept as sent, for the book checksum) and answers nullopt for any
// message it does not read, which then goes to `read_feed` on the parsed document. Both apply the
// same rules to every field, so a message reads the same whichever reader takes it.
#pragma once

#include "brokers/records.hpp"
#include "platform/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zetrona::brokers::kraken {

// One price level: its numbers and its texts as the venue wrote them ("0.10000000").
struct FeedLevel {
  double price = 0, qty = 0;
  std::string price_text, qty_text;
  bool operator==(const FeedLevel&) const = default;
};

struct BookItem {
  std::string symbol;
  std::vector<FeedLevel> bids, asks;
  std::optional<std::uint32_t> checksum;  // absent or unreadable: not checked
  bool operator==(const BookItem&) const = default;
};

struct FeedMessage {
  enum class Kind { book, trade };
  Kind kind = Kind::book;
  bool snapshot = false;                                 // book: `type` "snapshot"
  std::vector<BookItem> books;                           // items with a symbol, in order
  std::vector<std::pair<std::string, TapeTrade>> trades;  // readable prints with a symbol, in order
};

// A book or trade message of the parsed document; nullopt for any other message.
std::optional<FeedMessage> read_feed(const Json& msg, double arrival);
// The same message read in place; nullopt when the text is not an object holding a book or trade
// message in the shapes the venue sends (or is not valid JSON): the caller then parses it whole.
std::optional<FeedMessage> read_feed_in_place(std::string_view text, double arrival);
// The same into `out`, whose lists keep their room from one message to the next (the socket
// thread's one record); false where the other answers nullopt (`out` then holds nothing of use).
bool read_feed_in_place(std::string_view text, double arrival, FeedMessage& out);

// The text a level's number is checked under: the text as sent for a numeric text, the number's
// shortest form for a number the document reader holds without its text.
std::string level_text(const Json& v);

// The book checksum is the CRC32 (zlib's) of the top ten asks (lowest first) then the top ten
// bids (highest first), each level its price text then its quantity text, each text without its
// point and leading zeros (`checksum_digits`). `crc32` continues `crc` over `bytes` (0 to start).
std::uint32_t crc32(std::uint32_t crc, std::string_view bytes);
std::string checksum_digits(std::string_view text);
void append_checksum_digits(std::string& out, std::string_view text);

}  // namespace zetrona::brokers::kraken
