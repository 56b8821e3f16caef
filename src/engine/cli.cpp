/*
 * Manages CLI accounts, each a launcher script plus a configuration directory under one slug. A
 * display name is first resolved to its slug; from there the code lists, starts or changes the
 * account, edits its provider settings and saved models, or calls the web service with its stored
 * token through curl. Changes to shared files follow one pattern: take the file's lock, read,
 * change, write. Where locks nest, the one for models.json is taken before the one for an
 * account's settings.json, and new code must keep that order. Readers mostly turn a damaged file
 * into defaults, while editing provider settings refuses it.
 */
#include "engine/cli.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/cli_imp_linux.h"
#include "engine/common/build_config.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/text.h"
#include "engine/ide.h"
#include "engine/linux_paths.h"
#include "engine/platform.h"
#include "engine/usage.h"

namespace engine::cli {

namespace stdfs = std::filesystem;
using json::Json;
using json::SortedJson;

namespace {

// A member that is a non-empty JSON string.
template <class J>
std::optional<std::string> non_empty_text(const J& object, std::string_view key) {
  auto value = json::string_member(object, key);
  // An empty string counts as unset, so load_provider_config can go on from an empty
  // ANTHROPIC_AUTH_TOKEN to ANTHROPIC_API_KEY.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A member that is a JSON string, trimmed; none when it is blank.
template <class J>
std::optional<std::string> trimmed_text(const J& object, std::string_view key) {
  auto value = json::string_member(object, key);
  if (!value) return std::nullopt;
  std::string trimmed = text::trimmed(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// ---- Model-provider configuration ----

Json to_json(const ProviderConfig& c) {
  Json out = Json::object();
  out["auth_mode"] = c.auth_mode;
  out["base_url"] = json::nullable(c.base_url);
  out["api_key"] = json::nullable(c.api_key);
  out["model"] = json::nullable(c.model);
  out["small_fast_model"] = json::nullable(c.small_fast_model);
  out["bridge"] = c.bridge;
  out["bridge_port"] = json::nullable(c.bridge_port);
  return out;
}

// The 7 given to the reader is the number of fields read below, so a new field changes both. The
// first field that fails to read ends the function, and no partly filled configuration is
// returned.
Result<ProviderConfig> read_provider_config(const Json& value, std::optional<std::string> duplicate) {
  auto reader = TRY(json::RecordReader::open(value, "struct ProviderConfig", 7, std::move(duplicate)));
  ProviderConfig c;
  std::string mode = TRY(reader.string("auth_mode", std::nullopt));
  // Any text other than "api_key" becomes "oauth", so a configuration read here holds one of two
  // modes and later comparisons need no third case.
  c.auth_mode = mode == "api_key" ? "api_key" : "oauth";
  c.base_url = TRY(reader.optional_string("base_url"));
  c.api_key = TRY(reader.optional_string("api_key"));
  c.model = TRY(reader.optional_string("model"));
  c.small_fast_model = TRY(reader.optional_string("small_fast_model"));
  c.bridge = TRY(reader.boolean("bridge", false));
  c.bridge_port = TRY(reader.optional_u16("bridge_port"));
  return c;
}

namespace {

Result<BridgeState> read_bridge_state(std::string_view text) {
  auto doc = TRY(json::parse_document(text));
  auto reader = TRY(json::RecordReader::open(doc.value, "struct BridgeState", 3, doc.duplicate_in("")));
  BridgeState state;
  state.enabled = TRY(reader.boolean("enabled", std::nullopt));
  state.upstream = TRY(reader.optional_string("upstream"));
  state.port = TRY(reader.optional_u16("port"));
  return state;
}

// Moves a legacy "env.ANTHROPIC_MODEL" to the top-level "model"; writes only when it moved one.
void move_legacy_model(const stdfs::path& settings) {
  // The caller holds the lock of the settings file. Each early return leaves the file untouched:
  // unreadable, not an object, or without the legacy key.
  auto text = fs::read_utf8(settings);
  if (!text) return;
  auto doc = json::parse_sorted(*text);
  if (!doc || !doc->is_object()) return;
  auto env = doc->find("env");
  if (env == doc->end() || !env->is_object()) return;
  auto legacy = env->find("ANTHROPIC_MODEL");
  if (legacy == env->end()) return;
  // The value is moved out before the erase, which would leave the iterator dangling.
  SortedJson removed = std::move(*legacy);
  env->erase(legacy);
  if (env->empty()) doc->erase(env);
  // A usable top-level model wins over the legacy one, and a blank or non-text legacy value is
  // dropped without a successor. For example, {"env":{"ANTHROPIC_MODEL":" opus "}} becomes
  // {"model":"opus"}: the env object went away on the line above because it had become empty.
  if (!trimmed_text(*doc, "model") && removed.is_string() && !text::is_blank(removed.get<std::string>()))
    (*doc)["model"] = text::trimmed(removed.get<std::string>());
  (void)write_settings_json(settings, *doc);
}

// The presence of a key decides, not its value, so a document with an empty key is still written
// with private permissions.
bool holds_provider_key(const SortedJson& document) {
  if (!document.is_object()) return false;
  auto env = document.find("env");
  return env != document.end() && env->is_object() &&
         (env->contains("ANTHROPIC_AUTH_TOKEN") || env->contains("ANTHROPIC_API_KEY"));
}

}  // namespace

BridgeState load_bridge_state(const stdfs::path& account_dir) {
  auto text = fs::read_utf8(account_dir / "lumivara-bridge.json");
  if (!text) return {};
  // One bad field discards the whole state, and the result equals that of a missing file. So an
  // enabled flag never takes effect beside a port or upstream that failed to read.
  return read_bridge_state(*text).value_or(BridgeState{});
}

// Although it loads, this can rewrite settings.json through move_legacy_model. It also takes the
// file's lock itself, so a caller must not hold that lock already.
ProviderConfig load_provider_config(const stdfs::path& account_dir) {
  stdfs::path settings = account_dir / "settings.json";
  // Saves within this process wait, so neither loses the other's change and no read meets a
  // file that a save is rewriting in place.
  auto lock = fs::lock_file(settings);
  move_legacy_model(settings);

  // A missing or unparsable file leaves the empty object in place, and the account then reads as
  // OAuth without a model. save_provider_config is stricter and refuses an unparsable file.
  SortedJson doc = SortedJson::object();
  if (auto text = fs::read_utf8(settings))
    if (auto parsed = json::parse_sorted(*text)) doc = std::move(*parsed);
  SortedJson env = SortedJson::object();
  if (doc.is_object() && doc.contains("env")) env = doc["env"];

  ProviderConfig c;
  c.api_key = non_empty_text(env, "ANTHROPIC_AUTH_TOKEN");
  if (!c.api_key) c.api_key = non_empty_text(env, "ANTHROPIC_API_KEY");
  BridgeState bridge = load_bridge_state(account_dir);
  // While the bridge is enabled, the upstream it recorded is shown in place of the URL in the
  // settings. An enabled bridge without an upstream falls back to the settings.
  c.base_url = bridge.enabled && bridge.upstream ? bridge.upstream : non_empty_text(env, "ANTHROPIC_BASE_URL");
  // The mode is not stored but derived from the key, so a base URL on its own still reads as
  // OAuth.
  c.auth_mode = c.api_key ? "api_key" : "oauth";
  c.model = trimmed_text(doc, "model");
  c.small_fast_model = non_empty_text(env, "ANTHROPIC_SMALL_FAST_MODEL");
  c.bridge = bridge.enabled;
  c.bridge_port = bridge.port;
  return c;
}

// Documents without a provider key take the plain write. Those with one go through a descriptor
// opened here, because the permissions must be set between emptying the file and filling it.
Status write_settings_json(const stdfs::path& path, const SortedJson& document) {
  std::string bytes = json::pretty(document);
  if (!holds_provider_key(document)) return fs::write_file(path, bytes);
  // Truncated and made private before the key goes in, so it is never readable by others.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fs::os_error(errno));
  // The mode given to open applies to a newly created file alone, so an existing file needs
  // fchmod. When that fails, the key is not written.
  Status written = ::fchmod(fd, 0600) == 0 ? fs::write_all(fd, bytes) : fail(fs::os_error(errno));
  // Closing can report a write error that came late. It is returned just when the write itself
  // succeeded, so an earlier error is not replaced.
  if (::close(fd) != 0 && written) return fail(fs::os_error(errno));
  return written;
}

// ---- Account store ----

Json to_json(const CliProfile& p) {
  Json out = Json::object();
  out["name"] = p.name;
  out["slug"] = p.slug;
  out["config_dir"] = p.config_dir;
  out["launcher_path"] = p.launcher_path;
  out["logged_in"] = p.logged_in;
  out["account_email"] = json::nullable(p.account_email);
  out["data_size"] = p.data_size;
  out["created"] = json::nullable(p.created);
  out["last_active"] = json::nullable(p.last_active);
  out["auth_mode"] = p.auth_mode;
  out["provider_model"] = json::nullable(p.provider_model);
  out["token_expires_at"] = json::nullable(p.token_expires_at);
  out["refresh_expires_at"] = json::nullable(p.refresh_expires_at);
  out["subscription_type"] = json::nullable(p.subscription_type);
  out["rate_limit_tier"] = json::nullable(p.rate_limit_tier);
  out["session_usage_pct"] = json::nullable(p.session_usage_pct);
  out["weekly_usage_pct"] = json::nullable(p.weekly_usage_pct);
  return out;
}

// Divides by 1024 until the value drops below it or the units run out. 1023 gives "1023 B" and
// 1536 gives "1.5 KB"; 2 to the power of 51 stops at the last unit as "2048.0 TB".
std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return fmt("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

// Searches the raw text instead of parsing it, so it also works on a state file that is not valid
// JSON. The first "emailAddress" key counts, at whatever depth it stands, and escapes in the value
// are not decoded.
std::optional<std::string> extract_email(std::string_view text) {
  constexpr std::string_view kKey = "\"emailAddress\"";
  size_t key = text.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  size_t open = text.find('"', key + kKey.size());
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(open + 1, close - open - 1);
  // The search for quotes does not check that the value is text. For
  // "emailAddress":null,"plan":"x" it picks up the word plan, and the test for "@" is what rejects
  // it.
  if (value.empty() || value.find('@') == std::string_view::npos) return std::nullopt;
  return std::string(value);
}

namespace {

// A directory's entries read straight from its descriptor in large batches.
class DirEntries {
 public:
  static constexpr size_t kBufferSize = 32 * 1024;

  // Takes ownership of `fd`; `buffer` holds kBufferSize bytes and outlives the reader.
  DirEntries(int fd, char* buffer) : m_fd(fd), m_buffer(buffer) {}
  ~DirEntries() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  DirEntries(const DirEntries&) = delete;
  DirEntries& operator=(const DirEntries&) = delete;

  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  // The next entry other than "." and "..", or nullptr at the end or on a read error.
  const dirent64* next() {
    for (;;) {
      if (m_pos >= m_len) {
        // The kernel fills the buffer with whole records of varying length, and this call
        // overwrites the earlier batch. An entry returned by next() is therefore valid only until
        // the following call.
        ssize_t n = ::getdents64(m_fd, m_buffer, kBufferSize);
        if (n <= 0) return nullptr;
        m_len = static_cast<size_t>(n);
        m_pos = 0;
      }
      const auto* e = reinterpret_cast<const dirent64*>(m_buffer + m_pos);
      // The position moves on before the name is checked, so skipping "." or ".." cannot loop on
      // the same record.
      m_pos += e->d_reclen;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      return e;
    }
  }

 private:
  int m_fd;
  char* m_buffer;
  size_t m_pos = 0;
  size_t m_len = 0;
};

// O_NOFOLLOW makes the open fail on a link, which also covers an entry that was replaced by a link
// after it had been listed.
int open_dir_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Sums a tree through directory descriptors and names relative to them, one read buffer per
// level, so no path is ever built and no link is ever followed.
class SizeWalk {
 public:
  uint64_t below(int fd, size_t depth = 0) {
    // Each level needs its own buffer, since the parent's loop still reads its batch while the
    // child runs. Depth grows by one at a time, so one new buffer is enough. When the vector grows
    // it moves the pointers, not the buffers, and the parents' entries stay where they are.
    if (depth == m_buffers.size()) m_buffers.push_back(std::make_unique<char[]>(DirEntries::kBufferSize));
    // The reader owns the descriptor from here and closes it on return, so the walk holds one open
    // descriptor per level of depth.
    DirEntries dir(fd, m_buffers[depth].get());
    if (!dir.ok()) return 0;
    uint64_t total = 0;
    while (const dirent64* e = dir.next()) {
      // Some file systems do not fill in the entry type, so anything not plainly a directory is
      // looked up. A directory found that way falls through to the open below; an entry that
      // vanished meanwhile is skipped.
      if (e->d_type != DT_DIR) {
        struct stat st;
        if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
          // This is the length of the file, not the disk blocks it takes. A link adds its own
          // length, and a file with two names in the tree counts twice.
          total += static_cast<uint64_t>(st.st_size);
          continue;
        }
      }
      int child = open_dir_at(dir.fd(), e->d_name);
      // A directory that cannot be opened adds nothing, so the total is a lower bound rather than
      // a failure.
      if (child >= 0) total += below(child, depth + 1);
    }
    return total;
  }

 private:
  std::vector<std::unique_ptr<char[]>> m_buffers;
};

}  // namespace

uint64_t dir_size_bytes(const stdfs::path& path) {
  // Unlike the levels below, the top directory may itself be a link. If it cannot be opened the
  // size is 0.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : SizeWalk().below(fd);
}

void mark_onboarded_at(const stdfs::path& dir) {
  stdfs::path file = dir / ".claude.json";
  SortedJson doc = SortedJson::object();
  std::error_code ec;
  // Three outcomes are kept apart: a file that exists must be readable and parse, a missing one
  // starts an empty document, and a failed check gives up. Starting afresh in the other cases
  // would replace the user's state with a single key.
  if (stdfs::exists(file, ec)) {
    auto text = fs::read_utf8(file);
    if (!text) return;
    auto parsed = json::parse_sorted(*text);
    if (!parsed) return;
    doc = std::move(*parsed);
  } else if (ec) {
    return;
  }
  if (!doc.is_object()) return;
  auto mark = doc.find("hasCompletedOnboarding");
  // With the mark already true nothing is written. False or a value of another type is
  // overwritten.
  if (mark != doc.end() && *mark == SortedJson(true)) return;
  doc["hasCompletedOnboarding"] = true;
  if (!fs::create_dirs(dir)) return;
  (void)fs::write_file(file, json::pretty(doc));
}

std::optional<std::string> read_credentials_json(std::string_view slug) {
  return fs::read_utf8(imp_linux::account_dir(slug) / ".credentials.json");
}

namespace {

// The launcher file is what makes an account count as existing for create and for a listing; the
// data directory alone does not.
bool launcher_exists(std::string_view slug) {
  struct stat st;
  return ::stat(imp_linux::launcher_path(slug).c_str(), &st) == 0;
}

// Creating, renaming and deleting accounts, and a listing's rewrite of one launcher, take turns
// within this process: a listing must not bring back an account deleted meanwhile, nor put back
// the name a rename has just replaced.
std::unique_lock<std::mutex> lock_accounts() { return fs::lock_file(imp_linux::launchers_dir()); }

std::optional<uint64_t> secs(const struct statx_timestamp& t) {
  using namespace std::chrono;
  return platform::to_secs(system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(t.tv_sec) + nanoseconds(t.tv_nsec))));
}

// Covers both ways the parser can hold a whole number. A negative number, a fraction or a text
// gives none.
std::optional<uint64_t> non_negative_integer(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// The name file's trimmed text, or the slug when it gives no name.
std::string display_name(std::string_view slug) {
  if (auto text = fs::read_utf8(imp_linux::name_path(slug))) {
    std::string name = text::trimmed(*text);
    if (!name.empty()) return name;
  }
  return std::string(slug);
}

// Builds one listing row, and may write while doing so: load_provider_config can move a legacy
// model and mark_onboarded can set its mark. list() calls it without the account lock, so
// measuring a large directory does not hold up a create, rename or delete.
CliProfile describe(const std::string& name, const std::string& slug, const stdfs::path& launcher) {
  CliProfile p;
  p.name = name;
  p.slug = slug;
  stdfs::path dir = imp_linux::account_dir(slug);
  p.config_dir = dir.string();
  p.launcher_path = text::lossy_utf8(launcher.string());

  struct statx meta;
  // Taken before the steps below that may write into the directory, so their changes do not show
  // in this row's last_active.
  bool have_meta = ::statx(AT_FDCWD, dir.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &meta) == 0;
  p.data_size = have_meta ? size_text(dir_size_bytes(dir)) : "\u2014";

  // One read of the state file serves both the email and the cached usage percentages.
  if (auto state = fs::read_utf8(dir / ".claude.json")) {
    p.account_email = extract_email(*state);
    usage::UsageReading reading = usage::reading_from_claude_json(*state);
    p.session_usage_pct = reading.session_pct;
    p.weekly_usage_pct = reading.weekly_pct;
  }

  if (auto text = fs::read_utf8(dir / ".credentials.json")) {
    auto credentials = json::parse(*text);
    if (credentials && credentials->is_object() && credentials->contains("claudeAiOauth")) {
      const Json& oauth = (*credentials)["claudeAiOauth"];
      if (oauth.is_object()) {
        // Expiry times stay in the file's unit, milliseconds, which the live usage check compares
        // them with. The created and last_active fields further down are in seconds.
        p.token_expires_at = non_negative_integer(oauth, "expiresAt");
        p.refresh_expires_at = non_negative_integer(oauth, "refreshTokenExpiresAt");
        p.subscription_type = json::string_member(oauth, "subscriptionType");
        p.rate_limit_tier = json::string_member(oauth, "rateLimitTier");
      }
    }
  }

  ProviderConfig provider = load_provider_config(dir);
  p.auth_mode = provider.auth_mode;
  p.provider_model = provider.model;

  // A stored sign-in counts as logged in whatever the mode. Without one, an account is ready only
  // when it has an API key.
  if (imp_linux::login_present(slug)) {
    p.logged_in = true;
    imp_linux::mark_onboarded(slug);
  } else {
    p.logged_in = p.auth_mode == "api_key";
  }

  if (have_meta) {
    // A file system need not record a creation time. The mask says which fields were really
    // filled, and an unfilled one stays none instead of showing a meaningless date.
    if (meta.stx_mask & STATX_BTIME) p.created = secs(meta.stx_btime);
    if (meta.stx_mask & STATX_MTIME) p.last_active = secs(meta.stx_mtime);
  }
  return p;
}

}  // namespace

// Rewrites each launcher with the current name and binary path on the way, so a moved CLI is
// picked up by listing. A directory that cannot be opened gives an empty list, and an error
// part-way keeps the rows gathered so far.
std::vector<CliProfile> list() {
  std::error_code ec;
  stdfs::directory_iterator it(imp_linux::launchers_dir(), ec);
  if (ec) return {};
  std::optional<std::string> bin;  // one lookup for the whole listing
  std::vector<std::pair<std::string, CliProfile>> rows;
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& launcher = it->path();
    if (launcher.extension() != ".sh") continue;
    std::string slug = text::lossy_utf8(launcher.stem().string());
    // Looked up at the first launcher found, so a directory without accounts costs no search.
    if (!bin) bin = imp_linux::claude_bin_string();
    std::string name;
    {
      // The lock spans the existence check, the name read and the rewrite, because a delete or
      // rename between them would be undone by the write. It is released before the slow
      // description.
      auto lock = lock_accounts();
      struct stat st;
      if (::stat(launcher.c_str(), &st) != 0) continue;  // deleted since the directory was read
      name = display_name(slug);
      (void)imp_linux::write_launcher(name, slug, *bin);
    }
    std::string key = text::to_lower(name);
    rows.emplace_back(std::move(key), describe(name, slug, launcher));
  }
  // Rows are ordered by lower-cased name, so capitals do not matter; equal names keep the order in
  // which the directory gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CliProfile> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

namespace {

// The launchers live in a directory of the CLI root that an account could otherwise claim.
constexpr std::string_view kReservedSlug = "launchers";

// Whether `name` already reaches an account other than `slug`, by its slug or its display name:
// two accounts under one name would leave one unreachable, and a delete with purge could erase
// the other one's sign-in.
bool reaches_other_account(std::string_view name, std::string_view slug) {
  std::string owner = imp_linux::resolve_slug(text::trim(name));
  // resolve_slug can also return a slug that no account holds, hence the second test. Comparing
  // with the account's own slug lets a rename keep its name or change just the capitals.
  return owner != slug && launcher_exists(owner);
}

}  // namespace

Status create(std::string_view name) {
  TRY(linux_paths::validate_profile_name(name));
  std::string slug = platform::slugify(name);
  if (slug.empty()) return fail("Name must contain letters or numbers.");
  // Held from the checks to the launcher write, so two creates of one name cannot both find it
  // free.
  auto lock = lock_accounts();
  if (slug == kReservedSlug || launcher_exists(slug) || reaches_other_account(name, slug))
    return fail(fmt("CLI account already exists: {}", name));
  // The directory comes before the launcher: if a step fails, no launcher points to a missing
  // directory. Data left by a delete without purge is taken up again under the same slug.
  TRY(fs::create_dirs(imp_linux::account_dir(slug)));
  return imp_linux::write_launcher(name, slug);
}

// Changes the display name alone. The slug, and with it the directory and launcher path, stays, so
// saved models and launch history keep matching the account.
Status rename(std::string_view old_name, std::string_view new_name) {
  auto lock = lock_accounts();
  std::string slug = TRY(existing_account(old_name));
  TRY(linux_paths::validate_profile_name(new_name));
  std::string name = text::trimmed(new_name);
  if (name.empty()) return fail("Name must contain letters or numbers.");
  if (reaches_other_account(name, slug)) return fail(fmt("CLI account already exists: {}", new_name));
  return imp_linux::write_launcher(name, slug);
}

Status delete_account(std::string_view name, Purge purge) {
  auto lock = lock_accounts();
  std::string slug = TRY(existing_account(name));
  // The data goes first, then the launcher, then the name file: an account whose deletion fails
  // part-way stays listed, under its own name.
  if (purge == Purge::Erase) TRY(fs::remove_tree(imp_linux::account_dir(slug)));
  // Once the launcher is gone the account is no longer listed. A failure to remove the name file
  // after this is therefore ignored.
  if (::unlink(imp_linux::launcher_path(slug).c_str()) != 0) return fail(fs::os_error(errno));
  std::error_code ec;
  stdfs::remove(imp_linux::name_path(slug), ec);
  return {};
}

std::string resolve_slug(std::string_view name) { return imp_linux::resolve_slug(name); }

// Resolves a name and proves the account in one of two ways. Directory evidence accepts an account
// whose launcher is missing, which suits the settings and model functions, as they work on its
// data.
Result<std::string> existing_account(std::string_view name, Evidence evidence) {
  std::string slug = resolve_slug(name);
  bool exists = false;
  if (evidence == Evidence::Launcher) {
    exists = launcher_exists(slug);
  } else if (!slug.empty() && slug != "." && slug != ".." && slug != kReservedSlug) {
    // An empty slug (a name without letters or digits) would otherwise stand for the CLI root.
    std::error_code ec;
    exists = stdfs::is_directory(imp_linux::account_dir(slug), ec);
  }
  if (!exists) return fail(fmt("No such CLI account: {}", name));
  return slug;
}

bool available() { return imp_linux::claude_bin().has_value(); }

void refresh_launcher(std::string_view name, std::string_view slug) {
  auto lock = lock_accounts();
  // The check under the lock keeps a refresh from bringing back the launcher of an account deleted
  // in the meantime.
  if (launcher_exists(slug)) (void)imp_linux::write_launcher(name, slug);
}

std::string render_launcher(std::string_view name, std::string_view config_dir, std::string_view bin) {
  // The name also stands in a comment line, where a line break would start a command.
  std::string n = sh_dq_escape(text::without_control_chars(name));
  // The account's directory is exported before the CLI starts, since that variable is what ties
  // the session to the account. Values inserted between double quotes are escaped, so a "$" or a
  // quote in a name stays text.
  std::string out;
  out += "#!/bin/bash\n";
  out += "# Generated by Lumivara \u2014 CLI account launcher for \"" + n + "\".\n";
  out += "export CLAUDE_CONFIG_DIR=\"" + sh_dq_escape(config_dir) + "\"\n";
  out += "CLAUDE_BIN=\"" + sh_dq_escape(bin) + "\"\n";
  // The stored path may be outdated after the CLI moved; the script then looks for claude on the
  // PATH when it runs.
  out += "[ -x \"$CLAUDE_BIN\" ] || CLAUDE_BIN=\"$(command -v claude)\"\n";
  out += "unset CLAUDE_CODE_CHILD_SESSION\n";
  // The name is printf's argument, not its format, so "%" and backslashes print as they are.
  out += "printf '\\033]0;Lumivara \u2014 %s\\007' \"" + n + "\"\n";
  out += "echo \"Lumivara account: " + n + "\"\n";
  // exec replaces the shell, so the script ends with the CLI's own exit status. "$@" passes on the
  // flags that launch and resume add.
  out += "exec \"$CLAUDE_BIN\" \"$@\"\n";
  return out;
}

// ---- Sign-in, launch, resume and launch history ----

namespace {

constexpr size_t kHistoryLength = 5;

stdfs::path launch_history_path() { return imp_linux::config_root() / "launch-history.json"; }

bool is_session_id(std::string_view id) {
  // Checks the characters but not their grouping. The id becomes a command-line argument, so
  // spaces, slashes and letters past f are refused.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

uint64_t now_secs() { return platform::to_secs(std::chrono::system_clock::now()).value_or(0); }

}  // namespace

// Builds one shell command for a terminal that would otherwise close at once. A run ending with
// status 0 closes without asking; any other status waits for Enter, so the error stays readable.
std::string linux_keep_open_wrapper(const std::vector<std::string>& arguments) {
  std::string command;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) command.push_back(' ');
    command.push_back('\'');
    for (char c : arguments[i]) {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting reopened: it's becomes 'it'\''s'.
      if (c == '\'') command += "'\\''";
      else command.push_back(c);
    }
    command.push_back('\'');
  }
  // The status goes into s at once, because printf and read would replace $?, and the last exit
  // hands it on.
  return command +
         "; s=$?; if [ $s -ne 0 ]; then printf '\\n[Lumivara] exited with status %s. Press Enter to close.' \"$s\"; "
         "read -r _; fi; exit $s";
}

Status login(std::string_view name) {
  std::string slug = TRY(existing_account(name));
  auto bin = imp_linux::claude_bin();
  if (!bin) return fail("Claude Code CLI not found (install `claude`).");
  // Sign-in runs the binary itself, not the launcher, so the account's directory is passed through
  // env. Without it the credentials would go to the CLI's default place.
  return imp_linux::open_in_terminal(
      {"env", "CLAUDE_CONFIG_DIR=" + imp_linux::account_dir(slug).string(), bin->string(), "auth", "login"},
      platform::home());
}

Status launch(std::string_view name, std::optional<std::string> folder, std::optional<std::string> model,
              bool skip_permissions, bool remote_control) {
  std::string slug = TRY(existing_account(name));
  // Done before the terminal opens, so the CLI finds the mark when it starts.
  if (imp_linux::login_present(slug)) imp_linux::mark_onboarded(slug);
  std::vector<std::string> arguments{imp_linux::launcher_path(slug).string()};
  // A blank model adds no flag, which leaves the choice to the account's settings.
  if (model && !text::is_blank(*model)) {
    arguments.push_back("--model");
    arguments.push_back(text::trimmed(*model));
  }
  if (skip_permissions) arguments.push_back("--dangerously-skip-permissions");
  if (remote_control) arguments.push_back("--remote-control");
  // A terminal that does not open ends the function here, so failed launches leave no history.
  // Launches without a folder start in the home directory and are not recorded either.
  TRY(imp_linux::open_in_terminal(arguments, folder ? stdfs::path(*folder) : platform::home()));
  if (folder) {
    push_launch_location(slug, *folder);
    (void)ide::save_workspace(slug, name, "terminal", "Terminal", *folder, now_secs());
  }
  return {};
}

Status resume(std::string_view name, std::string_view cwd, std::string_view session_id) {
  // The id and folder are checked before the account, so a bad session is reported without
  // touching any account's files.
  if (!is_session_id(session_id)) return fail("That is not a Claude Code session id.");
  struct stat st;
  if (::stat(std::string(cwd).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt("The session's project folder no longer exists: {}", cwd));
  std::string slug = TRY(existing_account(name));
  if (imp_linux::login_present(slug)) imp_linux::mark_onboarded(slug);
  return imp_linux::open_in_terminal({imp_linux::launcher_path(slug).string(), "--resume", std::string(session_id)},
                                     std::string(cwd));
}

std::map<std::string, std::vector<std::string>> load_launch_history_at(const stdfs::path& path) {
  auto text = fs::read_utf8(path);
  if (!text) return {};
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return {};
  std::map<std::string, std::vector<std::string>> history;
  for (const auto& [slug, folders] : doc->items()) {
    // One entry of the wrong shape empties the whole result, not just that account's list. Callers
    // see either a fully valid history or none.
    if (!folders.is_array()) return {};
    std::vector<std::string>& list = history[slug];
    for (const Json& folder : folders) {
      if (!folder.is_string()) return {};
      list.push_back(folder.get<std::string>());
    }
  }
  return history;
}

void push_launch_location(std::string_view slug, std::string_view folder) {
  stdfs::path path = launch_history_path();
  // One read-change-write at a time, and the file replaced whole: a launch reading it while
  // another writes must never see a torn file and then drop every account's history.
  auto lock = fs::lock_file(path);
  auto history = load_launch_history_at(path);
  std::vector<std::string>& list = history[std::string(slug)];
  // Removing the folder first keeps each folder once and moves a repeated one to the front. With
  // a, b, c, d, e stored, adding c gives c, a, b, d, e, and adding f gives f, a, b, c, d.
  std::erase(list, folder);
  list.insert(list.begin(), std::string(folder));
  if (list.size() > kHistoryLength) list.resize(kHistoryLength);
  // Errors from here on are dropped, because the terminal is already open and a lost history entry
  // must not turn the launch into a failure.
  if (!fs::create_dirs(path.parent_path())) return;
  Json out = Json::object();
  for (const auto& [key, folders] : history) out[key] = folders;
  (void)platform::write_atomic(path, json::pretty(out));
}

std::vector<std::string> get_launch_history(std::string_view name) {
  // Needs no lock, as push_launch_location replaces the file whole. An unknown account simply has
  // no entry.
  auto history = load_launch_history_at(launch_history_path());
  auto it = history.find(resolve_slug(name));
  return it == history.end() ? std::vector<std::string>{} : std::move(it->second);
}

// ---- HTTPS requests through curl ----

Json to_json(const ProviderModel& model) {
  Json out = Json::object();
  out["id"] = model.id;
  out["label"] = json::nullable(model.label);
  return out;
}

HttpAnswer split_status(std::string_view output) {
  constexpr std::string_view kMarker = "HTTP_STATUS:";
  // The last marker counts, because curl appends it after the body and the body may contain the
  // same text. So {"a":1}HTTP_STATUS:200 splits into status 200 and {"a":1}.
  size_t at = output.rfind(kMarker);
  if (at == std::string_view::npos) return {0, std::string(output)};
  std::string_view digits = text::trim(output.substr(at + kMarker.size()));
  // from_chars accepts no leading plus sign, so one is taken off first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint16_t status = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  // Trailing characters or a number above 65535 give status 0, the same as no status at all.
  // Callers treat 0 as a failed or unserved request.
  if (ec != std::errc() || end != digits.data() + digits.size()) status = 0;
  return {status, std::string(output.substr(0, at))};
}

// Quotes a value for curl's configuration file, where a raw line break would end the option and
// start another. A backslash and a quote are escaped, so a"b\c becomes "a\"b\\c" and the letters
// \n stay two characters.
Result<std::string> curl_quote(std::string_view value, std::string_view what) {
  if (text::has_control_chars(value)) return fail(fmt("The {} cannot contain line breaks or control characters.", what));
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The file can hold a token or key, so it is created new with mode 0600, and a leftover under the
// same name is removed first instead of being reused with its old permissions.
Status write_curl_config(const stdfs::path& path, std::string_view text) {
  ::unlink(path.c_str());
  int fd = TRY(fs::create_new(path, 0600));
  Status written = fs::write_all(fd, text);
  if (::close(fd) != 0 && written) written = fail(fs::os_error(errno));
  // A half-written file is removed at once, since run_curl leaves before its own clean-up when
  // this fails.
  if (!written) ::unlink(path.c_str());
  return written;
}

namespace {

// split_status and failure_output search for the text before the colon, so it has to stay the same
// in all three places.
constexpr std::string_view kWriteOut = "HTTP_STATUS:%{http_code}";

// Numbers the request files, so that two requests of one kind for one account never share one.
std::atomic<uint64_t> g_request_seq{0};

// The lines of one request file.
class CurlConfig {
 public:
  void word(std::string_view word) {
    m_text += word;
    m_text += '\n';
  }
  // `what` names the value in the refusal of one holding a control character.
  Status option(std::string_view name, std::string_view value, std::string_view what) {
    // Quoting comes first, so a refused value leaves no half line in the text.
    std::string quoted = TRY(curl_quote(value, what));
    m_text += name;
    m_text += " = ";
    m_text += quoted;
    m_text += '\n';
    return {};
  }
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

stdfs::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? stdfs::path(dir) : stdfs::path("/tmp");
}

// Runs curl on a private request file, removed whatever the outcome. Fails only when the file
// cannot be written; a run that did not end successfully carries curl's output or start error.
Result<platform::RunOutput> run_curl(std::string_view kind, std::string_view tag, const CurlConfig& config,
                                     std::string_view max_time) {
  // The request goes through a file because a command line can be seen by other processes, and it
  // would show the token. The process id separates two running programs, the counter two requests
  // within one.
  stdfs::path path =
      temp_dir() / fmt("lumivara-{}-{}-{}-{}.curlcfg", kind, ::getpid(), tag, g_request_seq.fetch_add(1));
  TRY(write_curl_config(path, config.text()));
  platform::RunOutput ran = platform::run("curl", {"-K", path.string(), "--max-time", std::string(max_time)});
  ::unlink(path.c_str());
  return ran;
}

// What a failed curl run printed, for the user: without the status curl writes out even then,
// which would otherwise run into its error message ("HTTP_STATUS:000curl: (7) ...").
std::string failure_output(const platform::RunOutput& ran) {
  std::string out = ran.output;
  size_t at = out.rfind("HTTP_STATUS:");
  if (at != std::string::npos) {
    size_t end = at + std::string_view("HTTP_STATUS:").size();
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    // Just the marker and its digits go. Whatever curl printed before or after them stays in the
    // message.
    out.erase(at, end - at);
  }
  return text::trimmed(out);
}

// `text` with every occurrence of `secret` masked, for texts that may echo a request.
std::string redact(std::string text, std::string_view secret) {
  // An empty search text is found at every position, so without this return the loop would insert
  // masks without end.
  if (secret.empty()) return text;
  // The step of 10 is the length of "[redacted]". Searching on behind the mask keeps a secret such
  // as "red" from matching inside it again and again.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

// The first 200 characters of a trimmed body, for error texts.
std::string excerpt(std::string_view body, std::string_view secret) {
  // Masking comes before cutting. The other way round, a secret crossing the 200th character would
  // be cut, no longer match, and leave its first part readable.
  std::string clean = redact(text::trimmed(body), secret);
  return std::string(text::take_chars(clean, 200));
}

// One endpoint of the service's API called with an account's OAuth token.
struct ServiceCall {
  // The kind goes into the request file's name and the path is appended to the base address. The
  // two texts let both endpoints share one function and still fail in their own words.
  std::string_view kind;
  std::string_view first_header;
  std::string_view path;
  std::string_view failed;    // prefix of the failure texts
  std::string_view no_token;  // the text for an account without a token
};

constexpr ServiceCall kUsageCall{"usage", "Content-Type: application/json", "/api/oauth/usage", "Usage fetch failed",
                                 "This account has no OAuth access token (API-key accounts have no Claude usage cap)."};
constexpr ServiceCall kModelsCall{
    "models", "anthropic-version: 2023-06-01", "/v1/models", "Model list fetch failed",
    "This account has no OAuth access token (API-key accounts have no Anthropic model directory to query)."};

Result<std::string> access_token(std::string_view slug, std::string_view no_token) {
  auto text = read_credentials_json(slug);
  // A missing file and a file without a usable token get different messages, because the second is
  // normal for an account that works with an API key.
  if (!text) return fail("No stored credentials for this account.");
  auto doc = TRY(json::parse_document(*text));
  const Json& root = doc.value;
  if (!root.is_object()) return fail(std::string(no_token));
  auto oauth = root.find("claudeAiOauth");
  if (oauth == root.end() || !oauth->is_object()) return fail(std::string(no_token));
  auto token = oauth->find("accessToken");
  if (token == oauth->end() || !token->is_string()) return fail(std::string(no_token));
  return token->get<std::string>();
}

// The JSON answer of a 2xx response; any other status fails and is never read as an answer.
Result<Json> call_service(const ServiceCall& call, std::string_view name, std::string_view api_base) {
  std::string slug = resolve_slug(name);
  std::string token = TRY(access_token(slug, call.no_token));
  CurlConfig config;
  // Silent turns off the progress meter and show-error keeps the error line, which is the text a
  // failed run reports.
  config.word("silent");
  config.word("show-error");
  TRY(config.option("header", call.first_header, "request header"));
  TRY(config.option("header", "Authorization: Bearer " + token, "access token"));
  TRY(config.option("url", std::string(api_base) + std::string(call.path), "service address"));
  TRY(config.option("write-out", kWriteOut, "status format"));
  platform::RunOutput ran = TRY(run_curl(call.kind, slug, config, "8"));
  // This is a failure of curl itself, such as no connection or the 8 seconds running out. An HTTP
  // error still counts as a successful run, since curl is not told to fail on one, and is judged
  // by its status below.
  if (!ran.success) return fail(fmt("{}: {}", call.failed, redact(failure_output(ran), token)));
  auto [status, body] = split_status(ran.output);
  // A bare code instead of a sentence, so that a caller can tell an expired sign-in from other
  // failures. It must stand before the general status test, which would also catch 401.
  if (status == 401) return fail("AUTH_EXPIRED");
  if (status < 200 || status > 299) return fail(fmt("{} (HTTP {}): {}", call.failed, status, excerpt(body, token)));
  auto answer = json::parse(body);
  if (!answer) return fail(fmt("Unexpected response: {}", excerpt(body, token)));
  return std::move(*answer);
}

// The first 24 ASCII letters and digits of a URL, for the request file's name.
std::string url_tag(std::string_view url) {
  // Dropping slashes and dots keeps the URL from changing the directory of the request file. An
  // empty tag is no problem, because the counter still makes the name unique.
  std::string tag;
  for (char c : url) {
    if (tag.size() == 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) tag.push_back(c);
  }
  return tag;
}

}  // namespace

// Sends one request and returns whatever status came back; only a failed curl run is an error.
// probe_provider relies on this, as a 401 or 404 is information to it.
Result<HttpAnswer> curl_probe(std::string_view url, const std::optional<std::string>& key,
                              const std::optional<std::string>& body) {
  CurlConfig config;
  config.word("silent");
  config.word("show-error");
  // The URL is the user's: it may name no other protocol, not even through a redirect.
  TRY(config.option("proto", "=http,https", "protocol list"));
  TRY(config.option("proto-redir", "=http,https", "protocol list"));
  TRY(config.option("url", url, "URL"));
  TRY(config.option("header", "Content-Type: application/json", "request header"));
  TRY(config.option("header", "anthropic-version: 2023-06-01", "request header"));
  if (key) {
    // The kind of server is not known yet, so the key goes out in both common header forms and the
    // server picks the one it understands.
    TRY(config.option("header", "Authorization: Bearer " + *key, "API key"));
    TRY(config.option("header", "x-api-key: " + *key, "API key"));
  }
  // A body makes curl send a POST; without one the request is a GET.
  if (body) TRY(config.option("data", *body, "request body"));
  TRY(config.option("write-out", kWriteOut, "status format"));
  platform::RunOutput ran = TRY(run_curl("probe", url_tag(url), config, "10"));
  if (!ran.success) return fail(key ? redact(failure_output(ran), *key) : failure_output(ran));
  return split_status(ran.output);
}

Result<usage::UsageReading> fetch_live_usage_at(std::string_view name, std::string_view api_base) {
  Json answer = TRY(call_service(kUsageCall, name, api_base));
  // The reading is stamped after the answer has arrived. The usage board compares this time to
  // decide which of two readings is newer.
  return usage::parse_utilization(&answer, platform::to_secs(std::chrono::system_clock::now()));
}

Result<std::vector<ProviderModel>> fetch_available_models_at(std::string_view name, std::string_view api_base) {
  Json answer = TRY(call_service(kModelsCall, name, api_base));
  std::vector<ProviderModel> models;
  // An answer of an unexpected shape gives an empty list rather than a failure, and single entries
  // without a text id are skipped.
  if (!answer.is_object()) return models;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return models;
  for (const Json& entry : *data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    ProviderModel model{id->get<std::string>(), std::nullopt};
    auto label = entry.find("display_name");
    if (label != entry.end() && label->is_string()) model.label = label->get<std::string>();
    models.push_back(std::move(model));
  }
  return models;
}

Result<usage::UsageReading> fetch_live_usage(std::string_view name) {
  return fetch_live_usage_at(name, build::service_api_base);
}

Result<std::vector<ProviderModel>> fetch_available_models(std::string_view name) {
  return fetch_available_models_at(name, build::service_api_base);
}

// ---- Saved models ----

namespace {

stdfs::path models_path() { return imp_linux::config_root() / "models.json"; }

Result<ProviderModel> read_provider_model(const Json& value, std::optional<std::string> duplicate) {
  auto reader = TRY(json::RecordReader::open(value, "struct ProviderModel", 2, std::move(duplicate)));
  ProviderModel model;
  model.id = TRY(reader.string("id", std::nullopt));
  model.label = TRY(reader.optional_string("label"));
  return model;
}

// A label trimmed; none when blank.
std::optional<std::string> clean_label(const std::optional<std::string>& label) {
  if (!label || text::is_blank(*label)) return std::nullopt;
  return text::trimmed(*label);
}

// The predicate keeps a view of the id, so the text must outlive its use. It compares exactly,
// capitals and spaces included, which is why ids are trimmed before they are stored.
auto with_id(std::string_view id) {
  return [id](const ProviderModel& model) { return model.id == id; };
}

}  // namespace

ModelLists load_models_at(const stdfs::path& path) {
  auto text = fs::read_utf8(path);
  if (!text) return {};
  auto doc = json::parse_document(*text);
  if (!doc || !doc->value.is_object()) return {};
  ModelLists lists;
  for (const auto& [slug, entries] : doc->value.items()) {
    if (!entries.is_array()) return {};
    // Duplicate keys are asked for by position within this account's list, so the sub-document is
    // taken once per account and each model looks up "/0", "/1" and so on.
    json::Document list = doc->member(slug);
    std::vector<ProviderModel>& models = lists[slug];
    for (size_t i = 0; i < entries.size(); ++i) {
      auto model = read_provider_model(entries[i], list.duplicate_in("/" + std::to_string(i)));
      // As with the launch history, one bad model empties the whole result, so no account appears
      // with part of its list.
      if (!model) return {};
      models.push_back(std::move(*model));
    }
  }
  return lists;
}

Status save_models_at(const stdfs::path& path, const ModelLists& lists) {
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) TRY(fs::create_dirs(path.parent_path()));
  Json out = Json::object();
  for (const auto& [slug, models] : lists) {
    Json list = Json::array();
    for (const ProviderModel& model : models) list.push_back(to_json(model));
    out[slug] = std::move(list);
  }
  // Replaced whole, so a reader never sees half a file and takes every account's list for empty.
  return platform::write_atomic(path, json::pretty(out));
}

Result<std::vector<ProviderModel>> list_provider_models(std::string_view name) {
  std::string slug = TRY(existing_account(name, Evidence::Directory));
  stdfs::path path = models_path();
  auto lock = fs::lock_file(path);
  ModelLists lists = load_models_at(path);
  auto found = lists.find(slug);
  std::vector<ProviderModel> models = found == lists.end() ? std::vector<ProviderModel>{} : found->second;
  // Takes the lock of settings.json while the one of models.json is held. Code that nests the two
  // the other way round could deadlock with this.
  ProviderConfig config = load_provider_config(imp_linux::account_dir(slug));
  // The model in use is added to the list and stored, so it can be picked even if it was set
  // outside this list. When it is already there, nothing is written.
  if (config.model && std::none_of(models.begin(), models.end(), with_id(*config.model))) {
    models.push_back({*config.model, std::nullopt});
    lists[slug] = models;
    TRY(save_models_at(path, lists));
  }
  return models;
}

Status add_provider_model(std::string_view name, std::string_view id, std::optional<std::string> label) {
  std::string slug = TRY(existing_account(name, Evidence::Directory));
  std::string model_id = text::trimmed(id);
  if (model_id.empty()) return fail("Model id cannot be empty.");
  stdfs::path path = models_path();
  auto lock = fs::lock_file(path);
  ModelLists lists = load_models_at(path);
  std::vector<ProviderModel>& models = lists[slug];
  auto same = std::find_if(models.begin(), models.end(), with_id(model_id));
  // A known id is relabelled even when the list is full, because it adds no row, and a blank label
  // clears the old one. The limit test uses >= since other functions here append without counting,
  // so a list may already be past it.
  if (same != models.end()) {
    same->label = clean_label(label);
  } else if (models.size() >= MAX_SAVED_MODELS) {
    return fail(fmt("This account already has {} saved models \u2014 remove one first.", MAX_SAVED_MODELS));
  } else {
    models.push_back({model_id, clean_label(label)});
  }
  return save_models_at(path, lists);
}

Status update_provider_model(std::string_view name, std::string_view old_id, std::string_view new_id,
                             std::optional<std::string> label) {
  std::string slug = TRY(existing_account(name, Evidence::Directory));
  std::string model_id = text::trimmed(new_id);
  if (model_id.empty()) return fail("Model id cannot be empty.");
  stdfs::path path = models_path();
  auto lock = fs::lock_file(path);
  ModelLists lists = load_models_at(path);
  std::vector<ProviderModel>& models = lists[slug];
  // An unchanged id passes, so that the label alone can be edited. A different id that is already
  // saved would leave two rows with one id.
  if (model_id != old_id && std::any_of(models.begin(), models.end(), with_id(model_id)))
    return fail(fmt("A model \"{}\" already exists for this account.", model_id));
  // If the old id is gone, perhaps removed meanwhile, the edited model is added instead of being
  // lost.
  auto old = std::find_if(models.begin(), models.end(), with_id(old_id));
  if (old != models.end()) *old = {model_id, clean_label(label)};
  else models.push_back({model_id, clean_label(label)});
  return save_models_at(path, lists);
}

Status remove_provider_model(std::string_view name, std::string_view id) {
  // The account is not required to exist, so entries left behind by a deleted account can still be
  // removed. An unknown id is no error.
  std::string slug = resolve_slug(name);
  stdfs::path path = models_path();
  auto lock = fs::lock_file(path);
  ModelLists lists = load_models_at(path);
  if (auto found = lists.find(slug); found != lists.end()) std::erase_if(found->second, with_id(id));
  return save_models_at(path, lists);
}

Result<std::vector<ProviderModel>> refresh_provider_models_from_anthropic(std::string_view name) {
  // The request runs before the lock is taken, so a slow service does not block other changes to
  // the saved models. The list is read afterwards and holds whatever changed in the meantime.
  std::vector<ProviderModel> offered = TRY(fetch_available_models(name));
  std::string slug = resolve_slug(name);
  stdfs::path path = models_path();
  auto lock = fs::lock_file(path);
  ModelLists lists = load_models_at(path);
  std::vector<ProviderModel>& models = lists[slug];
  for (ProviderModel& model : offered) {
    // Merges without taking away: a new id is appended, a missing label is filled in, a label
    // already saved is kept, and a saved model that the service no longer offers stays.
    auto saved = std::find_if(models.begin(), models.end(), with_id(model.id));
    if (saved == models.end()) models.push_back(std::move(model));
    else if (!saved->label) saved->label = std::move(model.label);
  }
  TRY(save_models_at(path, lists));
  return models;
}

// ---- Provider settings: saving and probing ----

Json to_json(const ProviderProbe& probe) {
  Json out = Json::object();
  out["protocol"] = probe.protocol;
  out["bridge"] = probe.bridge;
  out["base_url"] = probe.base_url;
  out["message"] = probe.message;
  return out;
}

namespace {

std::optional<std::string> normalize_base_url(std::string_view url) {
  auto drop_slashes = [](std::string_view& text) {
    while (text.ends_with('/')) text.remove_suffix(1);
  };
  std::string_view rest = text::trim(url);
  drop_slashes(rest);
  if (rest.empty()) return std::nullopt;
  // The longer ending is tried first. With the shorter one first, host/v1/chat/completions would
  // keep its /v1, and the probe would then ask for /v1/v1/messages.
  for (std::string_view suffix : {std::string_view("/v1/chat/completions"), std::string_view("/chat/completions")}) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
      break;
    }
  }
  // Needed a second time, because cutting the ending can expose another slash:
  // host//chat/completions leaves host/ here. An address made of nothing but such an ending is
  // empty by now and gives none.
  drop_slashes(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The settings document to edit. Only a missing, empty or blank file starts a new one: a file that
// cannot be read must not be replaced by one holding the provider keys alone.
Result<SortedJson> settings_for_edit(const stdfs::path& path) {
  struct stat st;
  // Only "no such file" starts a new document here. Any other error goes on to the read, which
  // then reports it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return SortedJson::object();
  auto bytes = fs::read_file(path);
  if (!bytes) return fail(fmt("existing settings.json cannot be read: {}", bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return fail("existing settings.json is not valid UTF-8");
  if (text::is_blank(*bytes)) return SortedJson::object();
  // The text is parsed twice: this parse supplies the error message and the check of the root, the
  // later one the sorted document that is edited.
  auto checked = json::parse_document(*bytes);
  if (!checked) return fail(fmt("existing settings.json is not valid JSON: {}", checked.error()));
  if (!checked->value.is_object()) return fail("settings.json root is not an object");
  auto doc = json::parse_sorted(*bytes);
  if (!doc) return fail("existing settings.json is not valid JSON");
  return std::move(*doc);
}

// The key set to the trimmed value, or removed when the value is absent or blank.
void set_or_remove(SortedJson& object, const char* key, const std::optional<std::string>& value) {
  // A blank value removes the key, so a cleared field does not remain as an empty setting.
  if (value && !text::is_blank(*value)) object[key] = text::trimmed(*value);
  else object.erase(key);
}

}  // namespace

std::optional<std::string> upstream_of(const ProviderConfig& config) {
  return config.base_url ? normalize_base_url(*config.base_url) : std::nullopt;
}

Result<ProviderConfig> get_provider_config(std::string_view name) {
  std::string slug = TRY(existing_account(name, Evidence::Directory));
  return load_provider_config(imp_linux::account_dir(slug));
}

Status set_provider_config(std::string_view name, const ProviderConfig& config) {
  std::string slug = TRY(existing_account(name, Evidence::Directory));
  // The refusal covers API-key mode alone. In OAuth mode the bridge flag passes, but
  // save_provider_config does not store it.
  if (config.bridge && config.auth_mode == "api_key")
    return fail("The provider bridge isn't available on Linux yet \u2014 turn Bridge off to save.");
  return save_provider_config(imp_linux::account_dir(slug), config);
}

// Edits the existing document instead of writing a new one, so settings unrelated to the provider
// survive. The lock is held from the read to the end.
Status save_provider_config(const stdfs::path& account_dir, const ProviderConfig& config) {
  stdfs::path settings = account_dir / "settings.json";
  auto lock = fs::lock_file(settings);
  SortedJson doc = TRY(settings_for_edit(settings));
  {
    // Indexing creates a missing env as null, and an env of another type is replaced, so the code
    // below can rely on an object. The inner block ends this reference before the document itself
    // is changed.
    SortedJson& env = doc["env"];
    if (!env.is_object()) env = SortedJson::object();
    if (config.auth_mode == "api_key") {
      set_or_remove(env, "ANTHROPIC_AUTH_TOKEN", config.api_key);
      set_or_remove(env, "ANTHROPIC_BASE_URL", config.base_url);
    } else {
      // Going back to OAuth removes both key names, because load_provider_config takes the
      // presence of either one as API-key mode.
      env.erase("ANTHROPIC_AUTH_TOKEN");
      env.erase("ANTHROPIC_API_KEY");
      env.erase("ANTHROPIC_BASE_URL");
    }
    // The model lives at the top level. A legacy entry left here would be moved up by the next
    // load and bring back a model the user has just cleared.
    env.erase("ANTHROPIC_MODEL");
    set_or_remove(env, "ANTHROPIC_SMALL_FAST_MODEL", config.small_fast_model);
  }
  set_or_remove(doc, "model", config.model);
  TRY(fs::create_dirs(account_dir));
  TRY(write_settings_json(settings, doc));
  stdfs::path bridge = account_dir / "lumivara-bridge.json";
  // An enabled bridge file would make its upstream win over the URL just saved. A file that is
  // already missing is the normal case, so that error is ignored.
  if (::unlink(bridge.c_str()) != 0 && errno != ENOENT) return fail(fs::os_error(errno));
  return {};
}

// Tells the API from two requests, first a POST to /v1/messages, then a GET of /v1/models if the
// first is not served. A server that cannot be reached is an error; one that answers unclearly
// gives the protocol "unknown".
Result<ProviderProbe> probe_provider(std::string_view base_url, const std::optional<std::string>& key) {
  auto base = normalize_base_url(base_url);
  if (!base) return fail("Enter a base URL first.");
  auto post = curl_probe(*base + "/v1/messages", key, std::string("{}"));
  if (!post) return fail(fmt("Could not reach {}: {}", *base, post.error()));
  auto [post_status, post_body] = std::move(*post);
  // An empty body is not a valid message, so a refusal such as 400 or 401 still proves that the
  // endpoint exists. Status 0 and the three listed codes mean it does not, as does a page saying
  // "Cannot POST" under another status.
  bool not_served = post_status == 0 || post_status == 404 || post_status == 405 || post_status == 501;
  if (!not_served && post_body.find("Cannot POST") == std::string::npos)
    return ProviderProbe{"anthropic", false, *base,
                         fmt("{} answers /v1/messages \u2014 Claude Code can talk to it directly.", *base)};
  auto get = curl_probe(*base + "/v1/models", key, std::nullopt);
  if (!get) return fail(fmt("Could not reach {}: {}", *base, get.error()));
  auto [get_status, get_body] = std::move(*get);
  // This test is stricter: the status must be 200 and the body must look like a model list,
  // because many servers answer unknown paths with a page of their own. A 401 here ends as
  // "unknown".
  if (get_status == 200 &&
      (get_body.find("\"object\"") != std::string::npos || get_body.find("\"data\"") != std::string::npos))
    return ProviderProbe{"openai", true, *base,
                         fmt("{} speaks the OpenAI API \u2014 translation turned on for you.", *base)};
  return ProviderProbe{"unknown", false, *base,
                       fmt("Could not tell which API {} speaks (/v1/messages returned {}, /v1/models returned {}). "
                           "Set the switch yourself.",
                           *base, post_status, get_status)};
}

}  // namespace engine::cli
