#pragma once
// CLI accounts: the model-provider configuration of an account and its saved models
// (provider.cpp), the account store with its launcher scripts (store.cpp), sign-in,
// launch and resume in a terminal (launch.cpp) and the HTTPS requests made through curl
// (curl.cpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cli/root.h"
#include "engine/common/file_lock.h"
#include "engine/common/json.h"
#include "engine/common/result.h"
#include "engine/usage.h"

namespace engine::cli {

// The failures a caller tells from the others by their text, named here once: the service no
// longer takes the account's sign-in (its HTTP 401), and an account that is not there, whose text
// goes on with the name asked for (`no_such_account`).
inline constexpr std::string_view k_auth_expired = "AUTH_EXPIRED";
inline constexpr std::string_view k_no_such_account = "No such CLI account:";
// "No such CLI account: {name}", the name bounded.
std::string no_such_account(std::string_view name);

// ---- Model-provider configuration (provider.cpp) ----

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
// The configuration of an account directory as the tool takes it: its model is "env.ANTHROPIC_MODEL"
// when set, else the top-level "model". Never fails and writes nothing.
ProviderConfig load_provider_config(const std::filesystem::path& account_dir);
// Replaces a settings.json document whole with sorted keys (a link stays a link, see
// `platform::replace_file`); while it holds a provider key the file is private (0600).
Status write_settings_json(const std::filesystem::path& path, const json::SortedJson& document);

// ---- The accounts' turn (store.cpp) ----

// Creating, renaming and deleting accounts, a listing's rewrite of one account and every write
// into an account's folder take this turn, in this process and across processes such as the
// invoker: a delete with purge then removes an account whole, and no writer meets it half-way or
// makes its folder again. It is held only for such short steps, never across a long copy, and a
// turn not had within `fs::LOCK_WAIT_LIMIT` fails with `k_accounts_busy`.
Result<fs::FileLock> hold_accounts();
inline constexpr std::string_view k_accounts_busy =
    "The CLI accounts are busy in another Lumivara process; try again in a moment.";

// What shows that an account exists: its launcher (for the account store, sign-in and launches)
// or its configuration directory (for its saved models and provider settings).
enum class Evidence { Launcher, Directory };

// An account found still there once the turn was taken: its folder may be written to for as long
// as this is held.
struct [[nodiscard]] HeldAccount {
  fs::FileLock turn;
  std::string slug;
  std::filesystem::path dir;
};
// Makes the held account's folder this user's alone (0700) before a write into it: folders that
// earlier versions left open are tightened on their next write, not by a sweep. Best effort: the
// write goes on when the folder cannot be changed.
void make_private(const HeldAccount& account);
// Waits for the turn, then looks the account `name` (a display name or slug) up; fails with
// "No such CLI account: {name}" when it is gone by then.
Result<HeldAccount> hold_account(std::string_view name, Evidence evidence = Evidence::Launcher);
// The same for a writer given the account's folder: fails with the operating system's text when
// the folder is gone by then, for it is never made again.
Result<HeldAccount> hold_folder(const std::filesystem::path& dir);
// Runs one short step of a writer that writes most of its bytes into the folder `dir` of the
// account `name` outside the turn (a session copy): in the turn, once the account is found still
// there in that folder, after `make_private`. Fails with "No such CLI account: {name}" otherwise.
Status in_account(std::string_view name, const std::filesystem::path& dir, const std::function<Status()>& step);
// Called with the folder whenever an account has been found and held, just before its writer
// writes; none by default. Tests use it to stop a writer at that point.
void set_hold_hook(std::function<void(const std::filesystem::path& dir)> hook);

// ---- Account store (store.cpp) ----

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

// Every account, sorted stably by lower-cased display name. Never fails; finishes the purges that
// were cut short, rewrites every launcher and name file and marks signed-in accounts as onboarded.
std::vector<CliProfile> list();

// A listing with what it read of each account besides what it lists.
struct Listing {
  std::vector<CliProfile> accounts;
  // The cached usage in each account's `.claude.json`, in the accounts' order; the empty reading
  // where the file does not read or names none.
  std::vector<usage::UsageReading> readings;
};
// What a caller of `listing` is told while it lists.
struct ListingHooks {
  // Called with each account's folder once the listing has written all it writes there, just
  // before its `.claude.json` is read: a watch set up here misses no later change.
  std::function<void(const std::filesystem::path& dir)> before_reading;
};
// `list`, with the readings it parsed: a caller that needs them reads no file a second time.
Listing listing(const ListingHooks& hooks = {});
Status create(std::string_view name);
// `old_name` is a display name or slug; the slug never changes.
Status rename(std::string_view old_name, std::string_view new_name);

// Whether deleting an account also erases its configuration directory.
enum class Purge { Keep, Erase };
// `name` is a display name or slug. Fails with a text beginning "No such CLI account:" when the
// account is already gone. Without a purge the launcher goes, then the name file. A purge first
// moves the folder out of view (see engine/common/trash.h), then removes the launcher, the name
// file, the account's saved models, workspaces and launch history, and erases the folder last: a
// launcher that cannot go keeps the account whole, a later failure leaves it deleted and says
// what is left, and what a purge cut short leaves is finished by the next listing or by a create
// of the same slug.
Status delete_account(std::string_view name, Purge purge);

// The slug a display name or slug stands for; it may name no existing account.
std::string resolve_slug(std::string_view name);

// The configuration directory of the existing account shown exactly as `name`, found from the
// name files alone (no listing); none when no account is shown so.
std::optional<std::filesystem::path> config_dir_of(std::string_view name);
// The slug of the existing account that a display name or slug stands for; fails with
// "No such CLI account: {name}" when there is none.
Result<std::string> existing_account(std::string_view name, Evidence evidence = Evidence::Launcher);
// Whether the `claude` executable is found.
bool available();
// Rewrites the launcher and name file of an existing account; failures are ignored.
void refresh_launcher(std::string_view name, std::string_view slug);

// The first "emailAddress" member of a parsed `.claude.json`, at any depth in the order the text
// gives the keys, when it is a string that looks like an address (holds an "@").
std::optional<std::string> email_in(const json::Json& document);
// `email_in` of a `.claude.json` text; none when the text does not parse.
std::optional<std::string> extract_email(std::string_view text);
// Sum of the sizes of every non-directory entry below `path`; links are counted, never followed.
uint64_t dir_size_bytes(const std::filesystem::path& path);
// "512 B", "1.5 KB", ... up to "TB", in steps of 1024.
std::string size_text(uint64_t bytes);
// Changes the held account's `.claude.json` key by key, every other key and number kept as the tool
// wrote it; `change` says whether it changed anything, and only then is the file written. A missing
// file is an empty object; one that does not read as a JSON object is left as it is, unchanged.
Status change_claude_json(const HeldAccount& account, const std::function<bool(json::SortedJson& document)>& change);
// Sets `hasCompletedOnboarding` in `.claude.json` of `dir`, in the accounts' turn and only while
// `dir` is there; reports nothing and leaves a file it cannot read or parse untouched.
void mark_onboarded_at(const std::filesystem::path& dir);
// The text of the account's `.credentials.json`, none on any read failure.
std::optional<std::string> read_credentials_json(std::string_view slug);
// What an account's `.credentials.json` says of its sign-in with the service, under
// "claudeAiOauth"; each member none where the file does not give it as its type.
struct OAuthSignIn {
  std::optional<std::string> access_token;
  std::optional<uint64_t> expires_at;          // "expiresAt", ms since the epoch
  std::optional<uint64_t> refresh_expires_at;  // "refreshTokenExpiresAt"
  std::optional<std::string> subscription_type;
  std::optional<std::string> rate_limit_tier;
};
// The account's `.credentials.json`, parsed once for whoever asks: "No stored credentials for this
// account." when it cannot be read, ".credentials.json is not valid JSON: {where}" when it does not
// parse (the position only: the text around it is the token itself).
Result<OAuthSignIn> read_oauth_sign_in(std::string_view slug);

// ---- Sign-in, launch, resume and launch history (launch.cpp) ----

// Runs `claude auth login` for the account in a terminal; returns once the terminal started.
Status login(std::string_view name);
// How the tool is started by `launch`.
struct LaunchOptions {
  std::optional<std::string> folder;  // where it runs; the home directory when none
  std::optional<std::string> model;   // "--model", when not blank
  bool skip_permissions = false;      // "--dangerously-skip-permissions"
  bool remote_control = false;        // "--remote-control"
};
// Starts the account's launcher in a terminal; a launch in a folder is remembered in the launch
// history and as a "terminal" workspace.
Status launch(std::string_view name, const LaunchOptions& options);
// Continues the session `session_id` of the account in its folder `cwd`, with the account's model.
Status resume(std::string_view name, std::string_view cwd, std::string_view session_id);

// The account's recent launch folders, newest first. Never fails.
std::vector<std::string> get_launch_history(std::string_view name);
// Slug to folders; a missing, unreadable or invalid file reads as empty. An account's entry that
// does not read is left out, and kept in the file by every change.
std::map<std::string, std::vector<std::string>> load_launch_history_at(const std::filesystem::path& path);
// Puts `folder` first in the slug's history (at most 5, no repeats); failures are ignored.
void push_launch_location(std::string_view slug, std::string_view folder);
// Removes the slug's history; writes nothing when it has none.
Status forget_launch_history(const std::string& slug);
// `arguments` quoted for bash, run, and on a non-zero status the window waits for Enter.
std::string linux_keep_open_wrapper(const std::vector<std::string>& arguments);

// ---- HTTPS requests through curl (curl.cpp) ----

// One saved or offered model of an account.
struct ProviderModel {
  std::string id;
  std::optional<std::string> label;

  bool operator==(const ProviderModel&) const = default;
};
// Every field in declaration order, an absent label as null (provider.cpp).
json::Json to_json(const ProviderModel& model);

// An HTTP status (0 when none was read) and the response body.
using HttpAnswer = std::pair<uint16_t, std::string>;

// curl's output split at the last "HTTP_STATUS:" marker into the status and the body before it.
HttpAnswer split_status(std::string_view output);
// A value for between double quotes in a curl request file; refused with "The {what} cannot
// contain line breaks or control characters." when it holds one.
Result<std::string> curl_quote(std::string_view value, std::string_view what);
// Creates a request file new (never through a link) with mode 0600 and writes it whole.
Status write_curl_config(const std::filesystem::path& path, std::string_view text);

// One probe request (a POST when there is a body) with a 10-second limit; http and https only.
Result<HttpAnswer> curl_probe(std::string_view url, const std::optional<std::string>& key,
                              const std::optional<std::string>& body);

// The account's live usage from the service's usage endpoint; `k_auth_expired` on HTTP 401.
Result<usage::UsageReading> fetch_live_usage(std::string_view name);
// The service's model directory as the account sees it; `k_auth_expired` on HTTP 401.
Result<std::vector<ProviderModel>> fetch_available_models(std::string_view name);
// The same two against another origin of the service's API, such as a loopback test server.
Result<usage::UsageReading> fetch_live_usage_at(std::string_view name, std::string_view api_base);
Result<std::vector<ProviderModel>> fetch_available_models_at(std::string_view name, std::string_view api_base);

// ---- Saved models (provider.cpp) ----

// Slug to the account's saved models, in their order.
using ModelLists = std::map<std::string, std::vector<ProviderModel>>;

// Most models `add_provider_model` keeps for one account.
inline constexpr size_t k_max_saved_models = 20;

// A missing, unreadable or invalid file reads as empty for every account. A model that does not
// read is left out of its account's list, and kept in the file by every change.
ModelLists load_models_at(const std::filesystem::path& path);
// Writes the whole file in one step.
Status save_models_at(const std::filesystem::path& path, const ModelLists& lists);
// Removes the slug's saved models; writes nothing when it has none.
Status forget_saved_models(const std::string& slug);

// The saved list, with the account's configured default model appended (and saved) when missing.
Result<std::vector<ProviderModel>> list_provider_models(std::string_view name);
// Appends a model, or relabels the saved one with that id.
Status add_provider_model(std::string_view name, std::string_view id, std::optional<std::string> label);
// Replaces the model `old_id` by `new_id` and `label`, or appends it when `old_id` is not saved.
Status update_provider_model(std::string_view name, std::string_view old_id, std::string_view new_id,
                             std::optional<std::string> label);
// Drops every saved model with exactly that id; writes the file even when nothing was dropped.
Status remove_provider_model(std::string_view name, std::string_view id);
// Merges the service's model directory into the saved list and returns the list.
Result<std::vector<ProviderModel>> refresh_provider_models_from_anthropic(std::string_view name);

// ---- Provider settings: saving and probing (provider.cpp) ----

// What a provider's base URL answered to the probe.
struct ProviderProbe {
  std::string protocol;  // "anthropic", "openai" or "unknown"
  bool bridge = false;
  std::string base_url;
  std::string message;

  bool operator==(const ProviderProbe&) const = default;
};
json::Json to_json(const ProviderProbe& probe);

// The configuration's base URL trimmed, without trailing slashes and one chat-completions
// ending; none when nothing is left.
std::optional<std::string> upstream_of(const ProviderConfig& config);

Result<ProviderConfig> get_provider_config(std::string_view name);
// Refuses the bridge in "api_key" mode, then saves.
Status set_provider_config(std::string_view name, const ProviderConfig& config);
// Writes the configuration into the held account's settings.json key by key and removes the
// bridge file.
Status save_provider_config(const HeldAccount& account, const ProviderConfig& config);
// Tells which API a base URL speaks.
Result<ProviderProbe> probe_provider(std::string_view base_url, const std::optional<std::string>& key);

}  // namespace engine::cli
