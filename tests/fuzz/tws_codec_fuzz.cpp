// libFuzzer target: arbitrary bytes through the frame reader and the decoder, at every supported
// server version. The stream is read four ways (whole, cut at one place, byte by byte, in pieces
// whose sizes come from the input) and every way must see the same frames. Each decoded message
// keeps what the codec promises: the fields as received, slots inside them, integers read whole,
// numbers finite, and a layout only for the id the frame really carries (never a wrapped one).
#include "brokers/ibkr/tws/codec.hpp"
#include "fuzz_check.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace zetrona::brokers::tws;

namespace {

void check_decoded(const std::string& payload, const Decoded& d) {
  if (!d.ok) {
    ZT_FUZZ_CHECK(!d.error.empty(), "a refused frame says why");
    return;
  }
  const Message& m = d.message;
  const std::vector<std::string> all = split_fields(payload);
  ZT_FUZZ_CHECK(!all.empty(), "a decoded frame has a message id");
  ZT_FUZZ_CHECK(m.fields.size() + 1 == all.size(), "the fields after the id are kept as received");
  for (std::size_t k = 0; k < m.fields.size(); ++k) ZT_FUZZ_CHECK(m.fields[k] == all[k + 1], "field kept as received");
  if (!m.layout) return;
  // The id read wide: a layout belongs to the id the frame carries, never to a truncated one.
  std::string_view id_text = all[0];
  if (!id_text.empty() && id_text[0] == '+') id_text.remove_prefix(1);
  long long wide = 0;
  auto [p, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), wide);
  ZT_FUZZ_CHECK(ec == std::errc() && p == id_text.data() + id_text.size(), "a known message has a readable id");
  ZT_FUZZ_CHECK(wide == static_cast<long long>(m.layout->id) && m.id == wide, "the layout is the id's own");
  for (const auto& s : m.slots) {
    ZT_FUZZ_CHECK(s.first >= 0 && s.count >= 1, "a slot takes at least its own field");
    ZT_FUZZ_CHECK(static_cast<std::size_t>(s.first) + static_cast<std::size_t>(s.count) <= m.fields.size(),
                  "a slot lies inside the frame");
    if (s.dval) ZT_FUZZ_CHECK(std::isfinite(*s.dval), "a number read is finite");
    if ((s.kind == Kind::integer || s.kind == Kind::int32) && !m.fields[s.first].empty()) {
      std::string_view t = m.fields[s.first];
      if (t[0] == '+') t.remove_prefix(1);
      long long v = 0;
      auto [q, e] = std::from_chars(t.data(), t.data() + t.size(), v);
      ZT_FUZZ_CHECK(e == std::errc() && q == t.data() + t.size() && v == s.ival, "an integer is read whole");
    }
    if (s.kind == Kind::int32) {
      ZT_FUZZ_CHECK(s.ival >= std::numeric_limits<int>::min() && s.ival <= std::numeric_limits<int>::max(),
                    "an int field of a decoded frame fits an int");
      ZT_FUZZ_CHECK(m.i32(s.name) == s.ival, "an int field reads as itself");
    }
  }
  for (const auto& f : m.layout->fields) {
    (void)m.i(f.name);
    const long long wide_value = m.i(f.name);
    const int narrow = m.i32(f.name);
    ZT_FUZZ_CHECK(narrow == wide_value || narrow == 0, "an int read is the value or nothing, never its low bits");
    (void)m.d(f.name);
    (void)m.s(f.name);
    (void)m.list(f.name);
  }
}

// The connection decodes every frame into one message it reuses: that reading must be the fresh
// one, whatever the frames before left in it.
void check_reused(std::string_view payload, int version, const Decoded& fresh, Message& reused) {
  std::string error;
  const bool ok = decode_into(payload, version, reused, error);
  ZT_FUZZ_CHECK(ok == fresh.ok, "a reused message accepts what a fresh one accepts");
  if (!ok) {
    ZT_FUZZ_CHECK(error == fresh.error, "a reused message refuses for the same reason");
    return;
  }
  const Message& m = fresh.message;
  ZT_FUZZ_CHECK(reused.id == m.id && reused.layout == m.layout, "a reused message has the fresh id and layout");
  ZT_FUZZ_CHECK(reused.fields == m.fields, "a reused message holds the fresh fields");
  ZT_FUZZ_CHECK(reused.slots.size() == m.slots.size(), "a reused message has the fresh slots");
  for (std::size_t k = 0; k < m.slots.size(); ++k) {
    const auto &a = reused.slots[k], &b = m.slots[k];
    ZT_FUZZ_CHECK(a.name == b.name && a.kind == b.kind && a.first == b.first && a.count == b.count &&
                      a.ival == b.ival && a.dval == b.dval,
                  "a reused slot reads as the fresh one");
  }
  const Message copy = reused;
  ZT_FUZZ_CHECK(copy.fields == m.fields, "a copied message reads its own fields");
}

// The connection's own reading views the frame in place: over exactly the frame's bytes (a read
// past them shows under the address checker) it reads as the fresh copy, and a message kept from
// it reads its own fields once those bytes are gone.
void check_viewed(std::string_view payload, int version, const Decoded& fresh, Message& viewed) {
  std::vector<char> bytes(payload.begin(), payload.end());
  std::string error;
  const bool ok = decode_view(std::string_view(bytes.data(), bytes.size()), version, viewed, error);
  ZT_FUZZ_CHECK(ok == fresh.ok, "a message read in place accepts what a copied one accepts");
  if (!ok) {
    ZT_FUZZ_CHECK(error == fresh.error, "a message read in place refuses for the same reason");
    return;
  }
  const Message& m = fresh.message;
  ZT_FUZZ_CHECK(viewed.id == m.id && viewed.layout == m.layout && viewed.fields == m.fields &&
                    viewed.slots.size() == m.slots.size(),
                "a message read in place reads as a copied one");
  for (std::size_t k = 0; k < m.slots.size(); ++k) {
    const auto &a = viewed.slots[k], &b = m.slots[k];
    ZT_FUZZ_CHECK(a.name == b.name && a.first == b.first && a.count == b.count && a.ival == b.ival && a.dval == b.dval,
                  "a slot read in place reads as a copied one");
  }
  const Message kept = viewed;
  std::fill(bytes.begin(), bytes.end(), 'z');
  bytes.clear();
  bytes.shrink_to_fit();
  ZT_FUZZ_CHECK(kept.fields == m.fields, "a message kept from one read in place owns its fields");
}

// Feeds `stream` in the given piece sizes (cycled) and answers what came out, frame by frame.
std::vector<std::string> read_stream(std::string_view stream, const std::vector<std::size_t>& steps, int version) {
  FrameReader reader(4096);
  std::vector<std::string> out;
  std::string payload, error;
  Message reused, viewed;
  std::size_t pos = 0, k = 0;
  while (pos < stream.size()) {
    const std::size_t n = std::min(steps[k++ % steps.size()], stream.size() - pos);
    reader.feed(stream.data() + pos, n);
    pos += n;
    for (;;) {
      auto st = reader.next(payload, error);
      if (st == FrameReader::Status::need_more) break;
      if (st == FrameReader::Status::dropped) {
        out.push_back("dropped:" + error);
        continue;
      }
      Decoded d = decode(payload, version);
      check_decoded(payload, d);
      check_reused(payload, version, d, reused);
      check_viewed(payload, version, d, viewed);
      out.push_back(payload);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int version = MIN_SERVER_VERSION + data[0] % (MAX_SERVER_VERSION - MIN_SERVER_VERSION + 1);
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  if (stream.empty()) return 0;

  const auto whole = read_stream(stream, {stream.size()}, version);
  // Cut once, at a place the input chooses.
  const std::size_t cut = 1 + (static_cast<std::size_t>(data[0]) * 131 + size) % stream.size();
  const auto in_two = read_stream(stream, {cut, stream.size()}, version);
  ZT_FUZZ_CHECK(in_two == whole, "a stream cut in two reads as the whole");
  const auto bytes = read_stream(stream, {1}, version);
  ZT_FUZZ_CHECK(bytes == whole, "a stream fed byte by byte reads as the whole");
  // Pieces whose sizes come from the input itself.
  std::vector<std::size_t> steps;
  for (std::size_t i = 0; i < std::min<std::size_t>(stream.size(), 16); ++i)
    steps.push_back(1 + static_cast<unsigned char>(stream[i]) % 64);
  ZT_FUZZ_CHECK(read_stream(stream, steps, version) == whole, "a stream in pieces reads as the whole");

  // The whole input as one payload, too.
  const std::string payload(stream);
  check_decoded(payload, decode(payload, version));
  return 0;
}
