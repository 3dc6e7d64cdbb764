// libFuzzer target: model answers through `_extract_json`, as every caller that expects JSON calls
// it. Arbitrary text either parses or raises JsonDecodeError, nothing else. A valid object comes
// back unchanged whatever wraps it (a json fence, a bare fence, prose with braces around it), and
// a valid object cut anywhere (a truncated answer, fenced or not) either fails or comes back with
// every key whose name and colon the cut text still holds: a repair never drops a key silently.
#include "core/claude_client.hpp"
#include "fuzz_check.hpp"
#include "platform/json_parse.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

using namespace zetrona;

namespace {

void keys_of(const Json& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.insert(it.key());
      keys_of(it.value(), out);
    }
  } else if (v.is_array()) {
    for (const Json& e : v) keys_of(e, out);
  }
}

std::optional<Json> extract(const std::string& raw) {
  try {
    return core::_extract_json(raw);
  } catch (const core::JsonDecodeError&) {
    return std::nullopt;
  }
  // Any other exception escapes and libFuzzer reports it.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)extract(raw);

  // The rest needs a valid object.
  auto parsed = platform::parse_json(raw);
  if (!parsed || !parsed->is_object()) return 0;
  const Json& v = *parsed;
  for (const std::string& wrapped :
       {raw, "```json\n" + raw + "\n```", "Voici {le plan} :\n```json\n" + raw + "\n```\n{fin}",
        "{note}\n```\n" + raw + "\n```\nSuite {x}.", "Analyse : " + raw + " Voilà."}) {
    auto got = extract(wrapped);
    ZT_FUZZ_CHECK(got.has_value(), "a valid object is read whatever wraps it");
    ZT_FUZZ_CHECK(*got == v, "a valid object comes back unchanged");
  }

  // A truncated answer: the compact text cut where the first byte says, bare and in a fence.
  const std::string text = platform::dump_compact(v);
  std::set<std::string> keys;
  keys_of(v, keys);
  const std::size_t cut = text.size() * data[0] / 256;
  const std::string head = text.substr(0, cut);
  // Keys whose quoted name and colon the cut text holds (in compact JSON, only a key is followed
  // by a colon right after its closing quote).
  std::set<std::string> present;
  for (const std::string& k : keys) {
    const std::string pattern = platform::dump_compact(Json(k)) + ":";
    if (head.find(pattern) != std::string::npos) present.insert(k);
  }
  for (const std::string& answer : {head, "```json\n" + head, "Voici :\n```\n" + head}) {
    auto got = extract(answer);
    if (!got) continue;
    std::set<std::string> kept;
    keys_of(*got, kept);
    for (const std::string& k : present) ZT_FUZZ_CHECK(kept.count(k) == 1, "a repair keeps every key of the text");
  }
  return 0;
}
