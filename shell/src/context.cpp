/*
 * Parses semantic version strings and looks up embedded assets by path. SemVer::parse peels the
 * text from the right: build metadata after the first '+', then a pre-release after the first '-'
 * in what remains, then a core that must be exactly three numbers. The local helpers check
 * identifier characters, leading zeros and 64-bit range. Parsing either yields a complete SemVer
 * or nullopt, never a partly filled one.
 */
#include "shell/context.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace shell {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric part: digits without a leading zero (except "0" itself), fitting 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // "0" passes, while "01" and "" are refused.
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports result_out_of_range for values past 64 bits, e.g. "18446744073709551616",
  // so those are refused too.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    // Empty parts are kept ("1..2" gives "1", "", "2", and "" gives one empty part), which lets
    // callers refuse empty identifiers and short cores.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Dot-separated identifiers, none empty. Pre-release identifiers that are numeric must not have
// leading zeros; build identifiers may.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  for (auto identifier : split(text, '.')) {
    if (identifier.empty() ||
        !std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
      return false;
    }
    if (numeric_without_leading_zero && all_digits(identifier) && identifier.size() > 1 &&
        identifier.front() == '0') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  // '+' is split off first so that a '-' inside build metadata ("1.0.0+a-b") is not read as the
  // start of a pre-release. Trace: "1.2.3-rc.1+build.5" gives build "build.5", pre-release "rc.1"
  // and core "1.2.3".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first '-' ends the core, since core digits hold no '-'; later hyphens stay in the
  // pre-release: "1.0.0-alpha-1" gives "alpha-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]);
  auto minor = parse_number(core[1]);
  auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

const Asset* AssetTable::find(std::string_view path) const {
  auto entry = entries_.find(path);
  // Null when no asset has exactly this path.
  return entry == entries_.end() ? nullptr : &entry->second;
}

}  // namespace shell
