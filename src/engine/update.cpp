/*
 * Decides whether the site's manifest offers a later version, and where to get it.
 * check_for_update fills in the build's site and calls check_from, which fetches and reads the
 * manifest, compares versions through is_newer and picks the address with download_address. A
 * failed fetch or unreadable manifest ends as a line on standard error, while a version that does
 * not parse ends silently as no update.
 */
#include "engine/update.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "engine/common/build_config.h"
#include "engine/common/https.h"
#include "engine/common/json_record.h"

namespace engine::update {

namespace {

constexpr auto k_update_info_fields =
    json::fields("struct UpdateInfo", json::field("version", &UpdateInfo::version), json::field("url", &UpdateInfo::url));

}  // namespace

json::Json to_json(const UpdateInfo& info) { return json::write_record(info, k_update_info_fields); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty string, so numeric_part and identifiers turn empty input away before asking.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::optional<uint64_t> numeric_part(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. At value
    // 1844674407370955161 a digit 5 passes and gives UINT64_MAX, while a digit 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

enum class Part { PreRelease, Build };

// Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
std::optional<std::vector<std::string>> identifiers(std::string_view text, Part part) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t dot = text.find('.', pos);
    // A trailing dot leaves pos at the end, where substr yields an empty identifier, so "a.",
    // "a..b" and an empty text are all refused.
    std::string_view id = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_identifier_char(c)) return std::nullopt;
    // "1.0.0-01" fails here while "1.0.0+01" parses. compare_identifier relies on this when it
    // takes a longer number for a larger one.
    if (part == Part::PreRelease && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    pos = dot + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = all_digits(a);
  bool b_num = all_digits(b);
  if (a_num && b_num) {
    // Without leading zeros a longer number is a larger one, and this never overflows.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  // A numeric identifier ranks below one with letters or hyphens: "1.0.0-1" comes before
  // "1.0.0-alpha".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build metadata must come off first because it may contain hyphens: in "1.0.0+a-b" the dash
  // would otherwise be taken for the start of a pre-release. Cutting at the first dash afterwards
  // leaves later ones inside the identifiers, as in "1.0.0-x-y".
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), Part::Build);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), Part::PreRelease);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = text.find('.', pos);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = numeric_part(text.substr(pos, last ? std::string_view::npos : dot - pos));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    pos = dot + 1;
  }
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  // When all shared identifiers are equal the longer list ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  return a.pre.size() <=> b.pre.size();
}

bool is_newer(std::string_view offered, std::string_view current) {
  auto mine = SemVer::parse(current);
  auto theirs = SemVer::parse(offered);
  return mine && theirs && compare_precedence(*theirs, *mine) > 0;
}

bool is_under_site(std::string_view url, std::string_view site_base) {
  // Requiring a slash after the base refuses a longer host name that merely begins with the same
  // text. By then starts_with has shown that url is at least as long as the base, so substr cannot
  // throw.
  if (!url.starts_with("https://") || !url.starts_with(site_base) || url.substr(site_base.size(), 1) != "/")
    return false;
  for (unsigned char c : url)
    if (c <= ' ' || c >= 0x7f || c == '\\') return false;
  std::string_view path = url.substr(site_base.size() + 1);
  // Only the path is checked for dot segments and encoded characters; a query or fragment may
  // contain them.
  path = path.substr(0, path.find_first_of("?#"));
  for (size_t at = 0; (at = path.find('%', at)) != std::string_view::npos; ++at) {
    std::string_view code = path.substr(at + 1, 2);
    if (code == "2e" || code == "2E" || code == "2f" || code == "2F" || code == "5c" || code == "5C") return false;
  }
  for (;;) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    // The last segment returns before the empty check, so "a/" and an empty path pass while "a//b"
    // does not.
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    path.remove_prefix(slash + 1);
  }
}

// The result is a lookup key into Manifest::platforms, so it must match the manifest's spelling
// exactly.
std::string platform_key() {
  return std::getenv("APPIMAGE") ? "linux-x86_64-appimage" : "linux-x86_64-deb";
}

namespace {

// One platform's download in the manifest.
struct PlatformEntry {
  std::string url;
};

constexpr auto k_platform_entry_fields = json::fields("struct PlatformEntry", json::field("url", &PlatformEntry::url));

// The pointer only selects this overload by type; its value is not used.
constexpr const auto& fields_of(const PlatformEntry*) { return k_platform_entry_fields; }

struct Manifest {
  std::string version;
  std::map<std::string, PlatformEntry> platforms;  // by platform key
};

constexpr auto k_manifest_fields = json::fields("struct Manifest", json::field("version", &Manifest::version),
                                                json::field("platforms", &Manifest::platforms));

Result<Manifest> read_manifest(std::string_view body) {
  json::Document doc = TRY(json::parse_document(body));
  return json::read_record(doc.value, k_manifest_fields, doc.duplicate_in(""));
}

// The manifest's address when it lies on the site, else the site itself: an offered update is
// never dropped for want of an address.
std::string download_address(const Manifest& manifest, const std::string& site_base) {
  auto it = manifest.platforms.find(platform_key());
  if (it != manifest.platforms.end() && is_under_site(it->second.url, site_base)) return it->second.url;
  return site_base;
}

Result<Manifest> fetch_manifest(const Source& source) {
  // At most 5 seconds for the whole exchange.
  std::string body = TRY(https::get_body({.url = source.manifest_url, .ca_file = source.ca_file}));
  return read_manifest(body);
}

}  // namespace

std::optional<UpdateInfo> check_from(std::string_view current, const Source& source) {
  auto manifest = fetch_manifest(source);
  if (!manifest) {
    std::fprintf(stderr, "lumivara: update check skipped: %s\n", manifest.error().c_str());
    return std::nullopt;
  }
  if (!is_newer(manifest->version, current)) return std::nullopt;
  // is_newer has parsed this version by now, so the text passed on is a valid semantic version.
  return UpdateInfo{manifest->version, download_address(*manifest, source.site_base)};
}

std::optional<UpdateInfo> check_for_update(std::string_view current, std::string_view manifest_url) {
  // ca_file stays unset, so the system's certificate authorities apply.
  return check_from(current, Source{.manifest_url = std::string(manifest_url), .site_base = build::k_site_base_url});
}

}  // namespace engine::update
