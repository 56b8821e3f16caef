#pragma once
// CLI accounts: the data home and script escaping the whole engine shares, the model-provider
// configuration of an account, and the account store with its launcher scripts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"
#include "engine/common/result.h"

namespace engine::cli {

// The data home: an absolute XDG_DATA_HOME (trimmed), else HOME/.local/share.
std::filesystem::path xdg_data_home_from(const std::optional<std::string>& value, const std::filesystem::path& home);

// Makes a value safe between double quotes in a bash script.
std::string sh_dq_escape(std::string_view text);

// ---- Model-provider configuration ----

// Which service an account talks to, as the CLI tool's settings.json says it.
struct ProviderConfig {
  std::string auth_mode = "oauth";  // "oauth" or "api_key"
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> small_fast_model;
  bool bridge = false;
  std::optional<uint16_t> bridge_port;

  bool operator==(const ProviderConfig&) const = default;
};

// Every field in declaration order, an absent one as null.
json::Json to_json(const ProviderConfig& config);
// The record as the front end sends it: an object (`duplicate` is a key it held twice) or an
// array of the values in field order. `auth_mode` is required; any text but "api_key" is "oauth".
Result<ProviderConfig> read_provider_config(const json::Json& value, std::optional<std::string> duplicate);

// An account's `lumivara-bridge.json`; only ever read.
struct BridgeState {
  bool enabled = false;
  std::optional<std::string> upstream;
  std::optional<uint16_t> port;

  bool operator==(const BridgeState&) const = default;
};

// The bridge file of an account directory; any problem gives the default (off).
BridgeState load_bridge_state(const std::filesystem::path& account_dir);
// The configuration of an account directory. Never fails; moves a legacy "env.ANTHROPIC_MODEL"
// to the top-level "model", rewriting settings.json when it does.
ProviderConfig load_provider_config(const std::filesystem::path& account_dir);
// Writes a settings.json document whole with sorted keys; while it holds a provider key the file
// is made private (0600) before anything is written into it.
Status write_settings_json(const std::filesystem::path& path, const json::SortedJson& document);

// ---- Account store ----

// One listed CLI account.
struct CliProfile {
  std::string name;
  std::string slug;
  std::string config_dir;
  std::string launcher_path;
  bool logged_in = false;
  std::optional<std::string> account_email;
  std::string data_size;
  std::optional<uint64_t> created;
  std::optional<uint64_t> last_active;
  std::string auth_mode = "oauth";
  std::optional<std::string> provider_model;
  std::optional<uint64_t> token_expires_at;    // milliseconds, as the CLI tool stores them
  std::optional<uint64_t> refresh_expires_at;  // milliseconds
  std::optional<std::string> subscription_type;
  std::optional<std::string> rate_limit_tier;
  std::optional<uint32_t> session_usage_pct;
  std::optional<uint32_t> weekly_usage_pct;

  bool operator==(const CliProfile&) const = default;
};

// Every field in declaration order, an absent one as null.
json::Json to_json(const CliProfile& profile);

// Every account, sorted stably by lower-cased display name. Never fails; rewrites every launcher
// and name file and marks signed-in accounts as onboarded.
std::vector<CliProfile> list();
Status create(std::string_view name);
// `old_name` is a display name or slug; the slug never changes.
Status rename(std::string_view old_name, std::string_view new_name);

// Whether deleting an account also erases its configuration directory.
enum class Purge { Keep, Erase };
// `name` is a display name or slug. Fails with a text beginning "No such CLI account:" when the
// account is already gone.
Status delete_account(std::string_view name, Purge purge);

// The slug a display name or slug stands for; it may name no existing account.
std::string resolve_slug(std::string_view name);
// Whether the `claude` executable is found.
bool available();
// Rewrites the launcher and name file of an existing account; failures are ignored.
void refresh_launcher(std::string_view name, std::string_view slug);

// The launcher script; control characters of the name are dropped first.
std::string render_launcher(std::string_view name, std::string_view config_dir, std::string_view bin);
// The first "emailAddress" value of a `.claude.json` text, when it looks like an address.
std::optional<std::string> extract_email(std::string_view text);
// Sum of the sizes of every non-directory entry below `path`; links are counted, never followed.
uint64_t dir_size_bytes(const std::filesystem::path& path);
// "512 B", "1.5 KB", ... up to "TB", in steps of 1024.
std::string size_text(uint64_t bytes);
// Sets `hasCompletedOnboarding` in `.claude.json` of `dir`; reports nothing and leaves a file it
// cannot read or parse untouched.
void mark_onboarded_at(const std::filesystem::path& dir);
// The text of the account's `.credentials.json`, none on any read failure.
std::optional<std::string> read_credentials_json(std::string_view slug);

}  // namespace engine::cli
