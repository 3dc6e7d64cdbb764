#include "platform/webview_host.hpp"

#include <cctype>
#include <string_view>

namespace zetrona::platform {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}
}  // namespace

std::string file_uri(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : fs::absolute(path).lexically_normal().string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool is_own_page(const std::string& uri, const fs::path& pages_dir) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() <= scheme.size() || uri.compare(0, scheme.size(), scheme) != 0) return false;
  std::string_view rest = std::string_view(uri).substr(scheme.size());
  if (rest.empty() || rest.front() != '/') return false;  // a host part: not a local file
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = percent_decode(rest);
  if (!decoded) return false;
  fs::path page = fs::path(*decoded).lexically_normal();
  fs::path base = fs::absolute(pages_dir).lexically_normal();
  std::error_code ec;
  // Symbolic links must not lead out of the page folder either.
  fs::path real_page = fs::weakly_canonical(page, ec);
  if (ec) return false;
  fs::path real_base = fs::weakly_canonical(base, ec);
  if (ec) return false;
  auto rel = real_page.lexically_relative(real_base);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace zetrona::platform
