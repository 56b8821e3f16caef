/*
 * Turns raw input into the forms the engine stores: a name into a checked slug, a colour into
 * hexadecimal digits, a clock reading into Unix seconds. A name passes through check_name, which
 * runs the control-character test, slugify and the length check in that order and stops at the
 * first refusal. The functions hold no state of their own, so the isolation setting lives on disk
 * as a marker file that one function writes and another looks for. File changes resolve links or
 * make folders first and write last.
 */
#include "engine/platform.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/text.h"

namespace engine::platform {

namespace stdfs = std::filesystem;

json::Json to_json(const Profile& profile) {
  return json::Json{{"name", profile.name},
                    {"slug", profile.slug},
                    {"app_path", profile.app_path},
                    {"data_path", profile.data_path},
                    {"running", profile.running},
                    {"data_size", profile.data_size},
                    {"tint", json::nullable(profile.tint)},
                    {"created", json::nullable(profile.created)},
                    {"last_active", json::nullable(profile.last_active)},
                    {"session_usage_pct", json::nullable(profile.session_usage_pct)},
                    {"weekly_usage_pct", json::nullable(profile.weekly_usage_pct)},
                    {"claude_config_path", json::nullable(profile.claude_config_path)}};
}

// Runs of spaces, hyphens and underscores become one hyphen, and other characters vanish: "  My --
// Work_2!" becomes "-my-work-2" in the loop and "my-work-2" after the trim.
std::string slugify(std::string_view name) {
  // A NUL cannot belong to a name; dropped like punctuation, "work\0…" would stand for Work.
  if (name.find('\0') != std::string_view::npos) return {};
  // After lower-casing the text is valid UTF-8, whose multi-byte sequences hold no ASCII
  // bytes, so walking bytes drops exactly the non-ASCII characters.
  std::string lowered = text::to_lower(name);
  std::string slug;
  // A dropped character leaves this flag alone, so "a - ! - b" gives "a-b" and not "a--b".
  bool after_separator = false;
  for (char c : lowered) {
    if (c == ' ' || c == '-' || c == '_') {
      if (!after_separator) slug.push_back('-');
      after_separator = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
      after_separator = false;
    }
  }
  size_t begin = slug.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  // A character other than a hyphen was found above, so the search from the end finds one too;
  // "-my-work-" has begin 1 and last 7, which keeps 7 characters.
  return slug.substr(begin, slug.find_last_not_of('-') - begin + 1);
}

Status validate_profile_name(std::string_view name) {
  if (text::has_control_chars(name)) return fail("A profile name cannot contain line breaks or control characters.");
  return {};
}

Status check_slug_length(std::string_view slug, const SlugFiles& files_of) {
  // Each name adds the same bytes to any slug, so one made from a one-letter slug tells how many.
  // The writers' temporaries have names of their own, bounded whatever the slug.
  constexpr std::string_view k_probe = "a";
  size_t longest = 0;
  for (const auto& file : files_of(k_probe)) {
    const stdfs::path name = file.filename();
    // Both sizes start from the bare file name, so the folders above it do not count towards the
    // limit.
    longest = std::max({longest, name.string().size(), fs::lock_file_path(name).string().size()});
  }
  // Takes the probe's own letter off the longest name to get the fixed overhead: with a NAME_MAX
  // of 255 and a longest name of 20 bytes, 19 are overhead and a slug may have 236.
  const size_t limit = NAME_MAX - (longest - k_probe.size());
  if (slug.size() > limit) return fail(fmt("Name is too long: use at most {} letters, numbers and spaces.", limit));
  return {};
}

Result<CheckedName> check_name(std::string_view name, NameFor use, const NameRules& rules) {
  TRY(validate_profile_name(name));
  CheckedName checked{.name = use == NameFor::Rename ? text::trimmed(name) : std::string(name)};
  checked.slug = slugify(checked.name);
  // "日本" makes an empty slug, so a create refuses it while a rename accepts it, as the account
  // keeps the slug it has.
  const bool visible = use == NameFor::Rename ? !checked.name.empty() : !checked.slug.empty();
  if (!visible) return fail("Name must contain letters or numbers.");
  TRY(check_slug_length(checked.slug, rules.files_of));
  // Checked for a create alone, since a rename makes no files under the new slug. The refusal
  // reads like that of an existing account.
  if (use == NameFor::Create && checked.slug == rules.reserved_slug) return fail(fmt(rules.taken, text::bounded(name)));
  return checked;
}

// With 11 colours, index 10 gives the last one and index 11 starts again at the first.
std::string_view palette_color(size_t index) { return k_default_palette[index % k_default_palette.size()]; }

std::optional<std::string> resolve_color(std::string_view text) {
  std::string lowered = text::to_lower(text::trim(text));
  for (const auto& named : k_color_names)
    if (lowered == named.name) return std::string(named.hex);
  std::string_view digits = lowered;
  // When the text is empty or all "#", the search gives npos; the minimum turns that into the full
  // length, which leaves no digits and fails the size test below.
  digits.remove_prefix(std::min(digits.find_first_not_of('#'), digits.size()));
  if (digits.size() != 6) return std::nullopt;
  std::string hex;
  for (char c : digits) {
    // The text was lower-cased to match the colour names, so letters are raised again here:
    // "#ff8800" gives "FF8800".
    if (c >= 'a' && c <= 'f') hex.push_back(static_cast<char>(c - 'a' + 'A'));
    else if (c >= '0' && c <= '9') hex.push_back(c);
    else return std::nullopt;
  }
  return hex;
}

// ---- Outside programs' files ----

Status replace_file(const stdfs::path& path, std::string_view bytes, std::optional<unsigned> mode, fs::Parent parent) {
  // A link to nothing names where the file is to be made.
  stdfs::path target = TRY(fs::chase(path, {.dangling_ok = true}));
  // Writes to the resolved target and not to `path`, because replacing the file at `path` itself
  // would put a plain file where the link was.
  return fs::write_atomic(target, bytes, {.mode = mode, .keep_mode = true, .parent = parent});
}

// ---- Environment, times and profile files ----

stdfs::path home() {
  const char* value = std::getenv("HOME");
  // The null test has to come first, as text cannot be made from a null pointer.
  if (!value || !text::is_valid_utf8(value)) return ".";
  return value;
}

std::optional<uint64_t> to_secs(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  // Must precede the cast: a negative count would wrap to a huge unsigned number, and half a
  // second before the epoch would truncate to 0 and pass for the epoch.
  if (since < decltype(since)::zero()) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<uint64_t> to_secs(stdfs::file_time_type time) {
  // The file clock may count from another epoch, so its time is converted to the system clock
  // before the seconds are taken.
  return to_secs(std::chrono::file_clock::to_sys(time));
}

std::optional<stdfs::path> claude_config_dir_for(const stdfs::path& data_dir) {
  std::error_code ec;
  // The marker's presence is what counts, not its contents. With the error code overload, a failed
  // lookup reads as isolation being off instead of throwing.
  if (!stdfs::is_regular_file(data_dir / ".claude-code-isolated", ec)) return std::nullopt;
  return data_dir / "claude-config";
}

// The folder is made before the marker, so a failure there leaves isolation off instead of
// pointing at a folder that does not exist. Turning it off removes the marker alone.
Status set_claude_code_isolation_marker(const stdfs::path& data_dir, bool on) {
  stdfs::path marker = data_dir / ".claude-code-isolated";
  if (on) {
    // The Claude Code sign-in of the profile will be kept there.
    TRY(fs::private_dir(data_dir / "claude-config", fs::Links::Follow));
    return fs::write_atomic(marker, "1");
  }
  return fs::remove_file(marker);
}

}  // namespace engine::platform
