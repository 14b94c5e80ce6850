// Absolute addresses: scheme and authority as in RFC 3986, with the browsers' reading of
// backslashes and extra slashes in http(s) addresses, so that the host seen here is the host
// the engine will load.
#include "shell/url.hpp"

#include <algorithm>
#include <cstdint>

namespace shell {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool has_space_or_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// A port after ':' is empty or decimal digits up to 65535.
bool valid_port(std::string_view port) {
  if (port.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535;
}

// The host of an authority ("user:pw@host:port"), or nullopt when it is malformed.
std::optional<std::string> parse_host(std::string_view authority) {
  // Browsers split off the user info at the last '@'.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view literal = authority.substr(1, close - 1);
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(),
                                        [](char c) { return is_hex(c) || c == ':' || c == '.'; })) {
      return std::nullopt;
    }
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || !valid_port(rest.substr(1))) return std::nullopt;
  }
  // Outside an IPv6 literal, a host holds none of the bytes that browsers forbid in hosts.
  if (!host.starts_with('[') && host.find_first_of("[]\\<>^|") != std::string_view::npos) {
    return std::nullopt;
  }
  return ascii_lower(host);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || has_space_or_control(text)) return std::nullopt;

  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text.front())) {
    return std::nullopt;
  }
  std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }

  Url url;
  url.text_ = std::string(text);
  url.scheme_ = ascii_lower(scheme);
  std::string_view rest = text.substr(colon + 1);

  const bool web = url.scheme_ == "http" || url.scheme_ == "https";
  std::string_view authority;
  if (web) {
    // Like browsers: any run of '/' and '\' introduces the authority, which ends at the next
    // '/', '\', '?' or '#'. A web address without a host is not one.
    auto start = rest.find_first_not_of("/\\");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (authority.empty()) return std::nullopt;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find_first_of("/?#"));
  } else {
    return url;  // no authority: "about:blank", "data:...", "mailto:..."
  }

  auto host = parse_host(authority);
  if (!host) return std::nullopt;
  if (web && host->empty()) return std::nullopt;
  url.host_ = std::move(*host);
  return url;
}

}  // namespace shell
