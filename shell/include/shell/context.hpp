// The application context: the read-only record that an application hands to the shell once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.hpp"

namespace shell {

// A bitmap image, 8-bit RGBA, rows top to bottom, no padding.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// A semantic version (semver.org 2.0.0).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the leading '-'
  std::string build;        // without the leading '+'

  // Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading zeros in numeric parts,
  // no empty identifiers, only [0-9A-Za-z-] in identifiers. nullopt when the text is not one.
  static std::optional<SemVer> parse(std::string_view text);

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// One file served under the application's own origin.
struct Asset {
  std::string_view mime_type;
  std::string_view bytes;  // points at data compiled into the program
};

// The files served under the application's own origin, by absolute path ("/index.html").
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::map<std::string, Asset, std::less<>> entries)
      : entries_(std::move(entries)) {}

  // The asset at exactly `path`, or nullptr. Nothing outside the table is ever reachable.
  const Asset* find(std::string_view path) const;
  const std::map<std::string, Asset, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, Asset, std::less<>> entries_;
};

// Build-time settings that the shell reads.
struct Config {
  std::string product_name;  // display name
  std::string version;       // version text, parsed into PackageInfo::version
  std::string identifier;    // reverse-DNS id; keys the single-instance guard and the profile
  std::string frontend_dir;  // where the embedded files came from, relative to the config
  std::vector<std::string> icon_files;
  // Content security policy added to embedded pages; none when empty.
  std::optional<std::string> content_security_policy;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string build_name;
};

struct Context {
  Config config;
  PackageInfo package;
  std::optional<Icon> default_icon;  // shown by every window that sets none, and by the tray
  Authority authority;               // decides every request that a page sends to the shell
  AssetTable assets;
};

}  // namespace shell
