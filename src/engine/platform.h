#pragma once
// What the engine shares about Desktop profiles: the one platform object (`active`, a concrete
// class, not a seam for other implementations), the `Profile` record, colours, the names and
// slugs both kinds of account share, the replacing of outside programs' files, the home
// folder, Unix times and the Claude Code isolation marker.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/json.h"
#include "engine/common/result.h"
#include "engine/usage.h"

namespace engine::linux {
class Linux;
}

namespace engine::platform {

// The platform object, built afresh from the environment on every call; callers include
// "engine/linux/linux.h" to use it and drop it after the operation.
linux::Linux active();

// One Claude Desktop profile as listed.
struct Profile {
  std::string name;
  std::string slug;
  std::string app_path;
  std::string data_path;
  bool running = false;
  std::string data_size = "\u2014";  // sizes of Desktop profiles are never measured
  std::optional<std::string> tint;
  std::optional<uint64_t> created;
  std::optional<uint64_t> last_active;
  std::optional<uint32_t> session_usage_pct;
  std::optional<uint32_t> weekly_usage_pct;
  std::optional<std::string> claude_config_path;

  bool operator==(const Profile&) const = default;
};

// Every field in declaration order, an absent one as null.
json::Json to_json(const Profile& profile);

// Lower-case ASCII letters and digits joined by single hyphens; empty when the name has none or
// holds a NUL.
std::string slugify(std::string_view name);

// ---- Names: the rules both kinds of account hold a name to ----

// Every file and folder one kind of account makes from a slug.
using SlugFiles = std::function<std::vector<std::filesystem::path>(std::string_view slug)>;

// What one kind of account adds to the rules both kinds share.
struct NameRules {
  // The slug that a file or folder of the system's own has among the kind's accounts.
  std::string_view reserved_slug;
  // The refusal of a name whose account exists already, "{}" standing for the name.
  std::string_view taken;
  SlugFiles files_of;
};

// A create makes the account's slug from its name. A rename keeps the account's slug: the new
// name, trimmed, needs a visible character and a slug as short as a create would take, but may
// make no slug or another's.
enum class NameFor { Create, Rename };

// A name that passed the rules, and the slug it makes.
struct CheckedName {
  std::string name;  // as given to a create, trimmed for a rename
  std::string slug;
};

// The one check of a new name: no line break or control character, letters or digits in it, not
// the reserved slug, and a slug whose files fit in a file name; each refusal in the user's words.
Result<CheckedName> check_name(std::string_view name, NameFor use, const NameRules& rules);
// Refuses a name with a character below U+0020 or from U+007F to U+009F.
Status validate_profile_name(std::string_view name);
// Refuses a slug with "Name is too long: …" when one of its files, or a name the system makes from
// one (its lock file), would not fit in a file name.
Status check_slug_length(std::string_view slug, const SlugFiles& files_of);

struct NamedColor {
  std::string_view name;
  std::string_view hex;
};

inline constexpr std::array<NamedColor, 13> k_color_names{{
    {"red", "EF4444"},
    {"blue", "3B82F6"},
    {"pink", "EC4899"},
    {"teal", "14B8A6"},
    {"cyan", "06B6D4"},
    {"clay", "C2714F"},
    {"green", "22C55E"},
    {"amber", "F59E0B"},
    {"purple", "8B5CF6"},
    {"yellow", "F59E0B"},
    {"indigo", "6366F1"},
    {"orange", "F97316"},
    {"terracotta", "C2714F"},
}};

// Tints handed out in turn to new profiles that were given no colour.
inline constexpr std::array<std::string_view, 11> k_default_palette{
    "C2714F", "3B82F6", "22C55E", "8B5CF6", "EC4899", "14B8A6",
    "F59E0B", "EF4444", "6366F1", "06B6D4", "F97316",
};

// The palette's colour at `index` modulo its size, so a count of profiles can be passed as is.
std::string_view palette_color(size_t index);

// Six upper-case hexadecimal digits without "#", from a colour name or a hexadecimal colour.
std::optional<std::string> resolve_color(std::string_view text);

// Replaces an outside program's file whole through `fs::write_atomic`, but beside the file a link
// names, so a link the user made stays a link. The new file has `mode`, else the old file's
// permission bits, else 0666 less the umask. The folder is made as `parent` asks.
Status replace_file(const std::filesystem::path& path, std::string_view bytes,
                    std::optional<unsigned> mode = std::nullopt, fs::Parent parent = fs::Parent::Existing);

// HOME, or "." when it is unset or not valid UTF-8.
std::filesystem::path home();

// Whole seconds since the Unix epoch; nothing for a time before it.
std::optional<uint64_t> to_secs(std::chrono::system_clock::time_point time);
std::optional<uint64_t> to_secs(std::filesystem::file_time_type time);

// The profile's own Claude Code configuration directory while its isolation is on.
std::optional<std::filesystem::path> claude_config_dir_for(const std::filesystem::path& data_dir);

// Turns a profile's Claude Code isolation on or off on disk; off keeps "claude-config".
Status set_claude_code_isolation_marker(const std::filesystem::path& data_dir, bool on);

}  // namespace engine::platform
