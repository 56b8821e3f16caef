#pragma once
// The update check: reads the update manifest on the product's web site and reports a newer
// version of the application with the download address for this kind of installation.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"

namespace engine::update {

// A newer version on offer.
struct UpdateInfo {
  std::string version;  // as the manifest writes it
  std::string url;      // download address

  bool operator==(const UpdateInfo&) const = default;
};

json::Json to_json(const UpdateInfo& info);

// A semantic version (Semantic Versioning 2.0.0 syntax, no leading "v").
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  static std::optional<SemVer> parse(std::string_view text);
};

// Precedence: build metadata takes no part, so "1.0.0+a" and "1.0.0+b" rank equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// Whether `offered` ranks above `current`; false when either is not a semantic version.
bool is_newer(std::string_view offered, std::string_view current);

// Whether `url` is an HTTPS address under `site_base` and "/" that every reader takes for the same
// place: a server or curl would otherwise resolve dot segments or their encoded forms to a path
// outside the base. Its path may hold no "." or ".." segment, no empty segment before the last,
// no percent-encoded dot, slash or backslash and no backslash; the whole address nothing but
// printable ASCII without spaces.
bool is_under_site(std::string_view url, std::string_view site_base);

// "linux-x86_64-appimage" when APPIMAGE is set (even empty), else "linux-x86_64-deb".
std::string platform_key();

// Offers the manifest's version when it is newer than `current`. Never fails: a failed fetch
// or an unreadable manifest is printed to standard error and gives none.
std::optional<UpdateInfo> check_for_update(std::string_view current, std::string_view manifest_url);

// Where the check reads from and what it trusts; `check_for_update` takes these from the build.
struct Source {
  std::string manifest_url;
  // Download addresses must begin with this base and "/"; it is also the fallback address.
  std::string site_base;
  // When set, the only certificate authorities trusted, in place of the system's.
  std::optional<std::filesystem::path> ca_file;
};

std::optional<UpdateInfo> check_from(std::string_view current, const Source& source);

}  // namespace engine::update
