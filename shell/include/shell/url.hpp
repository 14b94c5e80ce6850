// Absolute web addresses and their host part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// An absolute address (scheme ":" rest), kept as the text it was parsed from.
// Parsing checks the scheme and splits off the authority; it does not normalise the rest.
class Url {
 public:
  // Parses an absolute address. Fails (nullopt) for text without a valid scheme, for
  // control characters or spaces anywhere, and for an authority whose host is malformed
  // (an unterminated IPv6 literal, a bad port).
  static std::optional<Url> parse(std::string_view text);

  const std::string& str() const { return text_; }
  // The scheme in lower case ("https").
  const std::string& scheme() const { return scheme_; }
  // The host: user info and port removed, ASCII letters in lower case, IPv6 literals kept in
  // their brackets. Empty for addresses without an authority ("about:blank", "data:...").
  const std::string& host() const { return host_; }

  friend bool operator==(const Url&, const Url&) = default;

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
};

}  // namespace shell
