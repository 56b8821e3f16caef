// The CLI account store: the accounts, their launchers and name files, and what a listing reads
// of each account directory.
#include "engine/cli/cli.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/cli/imp_linux.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/json_record.h"
#include "engine/common/text.h"
#include "engine/common/trash.h"
#include "engine/ide.h"
#include "engine/platform.h"
#include "engine/usage.h"

namespace engine::cli {

namespace stdfs = std::filesystem;
using json::Json;
using json::SortedJson;

namespace {

constexpr auto k_cli_profile_fields = json::fields(
    "struct CliProfile", json::field("name", &CliProfile::name), json::field("slug", &CliProfile::slug),
    json::field("config_dir", &CliProfile::config_dir), json::field("launcher_path", &CliProfile::launcher_path),
    json::field("logged_in", &CliProfile::logged_in), json::field("account_email", &CliProfile::account_email),
    json::field("data_size", &CliProfile::data_size), json::field("created", &CliProfile::created),
    json::field("last_active", &CliProfile::last_active), json::field("auth_mode", &CliProfile::auth_mode),
    json::field("provider_model", &CliProfile::provider_model),
    json::field("token_expires_at", &CliProfile::token_expires_at),
    json::field("refresh_expires_at", &CliProfile::refresh_expires_at),
    json::field("subscription_type", &CliProfile::subscription_type),
    json::field("rate_limit_tier", &CliProfile::rate_limit_tier),
    json::field("session_usage_pct", &CliProfile::session_usage_pct),
    json::field("weekly_usage_pct", &CliProfile::weekly_usage_pct));

}  // namespace

Json to_json(const CliProfile& p) { return json::write_record(p, k_cli_profile_fields); }

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return fmt("{} B", bytes);
  static constexpr const char* k_units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(k_units)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, k_units[unit]);
  return buf;
}

namespace {

// The first member `key` of an object at or below `value`, in the order the text gives the keys.
const Json* first_member(const Json& value, std::string_view key) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == key) return &*it;
      if (const Json* found = first_member(*it, key)) return found;
    }
  } else if (value.is_array()) {
    for (const Json& element : value)
      if (const Json* found = first_member(element, key)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> email_in(const Json& document) {
  const Json* found = first_member(document, "emailAddress");
  auto address = found && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
  if (!address || address->find('@') == std::string::npos) return std::nullopt;
  return address;
}

std::optional<std::string> extract_email(std::string_view text) {
  auto document = json::parse(text);
  return document ? email_in(*document) : std::nullopt;
}

namespace {

// A directory's entries read straight from its descriptor in large batches.
class DirEntries {
 public:
  static constexpr size_t k_buffer_size = 32 * 1024;

  // `buffer` holds k_buffer_size bytes and outlives the reader.
  DirEntries(fs::UniqueFd fd, char* buffer) : m_fd(std::move(fd)), m_buffer(buffer) {}

  bool ok() const { return bool(m_fd); }
  int fd() const { return m_fd.get(); }
  // The next entry other than "." and "..", or nullptr at the end or on a read error.
  const dirent64* next() {
    for (;;) {
      if (m_pos >= m_len) {
        ssize_t n = ::getdents64(m_fd.get(), m_buffer, k_buffer_size);
        if (n <= 0) return nullptr;
        m_len = static_cast<size_t>(n);
        m_pos = 0;
      }
      const auto* e = reinterpret_cast<const dirent64*>(m_buffer + m_pos);
      m_pos += e->d_reclen;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      return e;
    }
  }

 private:
  fs::UniqueFd m_fd;
  char* m_buffer;
  size_t m_pos = 0;
  size_t m_len = 0;
};

fs::UniqueFd open_dir_at(int parent, const char* name) {
  return fs::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Sums a tree through directory descriptors and names relative to them, one read buffer per
// level, so no path is ever built and no link is ever followed.
class SizeWalk {
 public:
  uint64_t below(fs::UniqueFd fd, size_t depth = 0) {
    if (depth == m_buffers.size()) m_buffers.push_back(std::make_unique<char[]>(DirEntries::k_buffer_size));
    DirEntries dir(std::move(fd), m_buffers[depth].get());
    if (!dir.ok()) return 0;
    uint64_t total = 0;
    while (const dirent64* e = dir.next()) {
      if (e->d_type != DT_DIR) {
        struct stat st;
        if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
          total += static_cast<uint64_t>(st.st_size);
          continue;
        }
      }
      if (fs::UniqueFd child = open_dir_at(dir.fd(), e->d_name)) total += below(std::move(child), depth + 1);
    }
    return total;
  }

 private:
  std::vector<std::unique_ptr<char[]>> m_buffers;
};

}  // namespace

uint64_t dir_size_bytes(const stdfs::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd ? SizeWalk().below(std::move(fd)) : 0;
}

namespace {

// The mark itself, in the account's turn.
void mark_onboarded_in(const HeldAccount& account) {
  (void)change_claude_json(account, [](SortedJson& doc) {
    auto mark = doc.find("hasCompletedOnboarding");
    if (mark != doc.end() && *mark == SortedJson(true)) return false;
    doc["hasCompletedOnboarding"] = true;
    return true;
  });
}

}  // namespace

Status change_claude_json(const HeldAccount& account, const std::function<bool(SortedJson& document)>& change) {
  // The folder is never made: it is there, as the turn was taken only once it was found.
  stdfs::path file = account.dir / ".claude.json";
  SortedJson doc = SortedJson::object();
  auto read = fs::read_if_present(file);
  if (!read) return {};
  if (*read) {
    if (!text::is_valid_utf8(**read)) return {};
    auto parsed = json::parse_for_edit(**read);
    if (!parsed) return {};
    doc = std::move(*parsed);
  }
  if (!doc.is_object() || !change(doc)) return {};
  make_private(account);
  // Replaced whole: the tool keeps the account's state here, and a torn file would lose it. It
  // names the account's e-mail address and more, for this user alone.
  return platform::replace_file(file, json::pretty(doc), 0600);
}

void mark_onboarded_at(const stdfs::path& dir) {
  if (auto account = hold_folder(dir)) mark_onboarded_in(*account);
}

namespace {

std::optional<uint64_t> non_negative_integer(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_credentials_json(std::string_view slug) {
  return fs::read_utf8(imp_linux::account_dir(slug) / ".credentials.json");
}

Result<OAuthSignIn> read_oauth_sign_in(std::string_view slug) {
  auto text = read_credentials_json(slug);
  if (!text) return fail("No stored credentials for this account.");
  auto document = json::parse(*text);
  if (!document) return fail(fmt(".credentials.json is not valid JSON: {}", document.error()));
  OAuthSignIn sign_in;
  if (!document->is_object()) return sign_in;
  auto oauth = document->find("claudeAiOauth");
  if (oauth == document->end() || !oauth->is_object()) return sign_in;
  sign_in.access_token = json::string_member(*oauth, "accessToken");
  sign_in.expires_at = non_negative_integer(*oauth, "expiresAt");
  sign_in.refresh_expires_at = non_negative_integer(*oauth, "refreshTokenExpiresAt");
  sign_in.subscription_type = json::string_member(*oauth, "subscriptionType");
  sign_in.rate_limit_tier = json::string_member(*oauth, "rateLimitTier");
  return sign_in;
}

namespace {

bool launcher_exists(std::string_view slug) {
  struct stat st;
  return ::stat(imp_linux::launcher_path(slug).c_str(), &st) == 0;
}

std::mutex g_hold_hook_mutex;
std::function<void(const stdfs::path&)> g_hold_hook;

HeldAccount held(fs::FileLock turn, std::string slug, stdfs::path dir) {
  std::function<void(const stdfs::path&)> hook;
  {
    std::lock_guard guard(g_hold_hook_mutex);
    hook = g_hold_hook;
  }
  if (hook) hook(dir);
  return HeldAccount{std::move(turn), std::move(slug), std::move(dir)};
}

std::optional<uint64_t> secs(const struct statx_timestamp& t) {
  using namespace std::chrono;
  return platform::to_secs(system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(t.tv_sec) + nanoseconds(t.tv_nsec))));
}

// One listed account with the cached usage its `.claude.json` holds.
struct Described {
  CliProfile account;
  usage::UsageReading reading;
};

Described describe(const std::string& name, const std::string& slug, const stdfs::path& launcher,
                   const ProviderConfig& provider, const ListingHooks& hooks) {
  Described described;
  CliProfile& p = described.account;
  p.name = name;
  p.slug = slug;
  stdfs::path dir = imp_linux::account_dir(slug);
  p.config_dir = dir.string();
  p.launcher_path = text::lossy_utf8(launcher.string());

  struct statx meta;
  bool have_meta = ::statx(AT_FDCWD, dir.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &meta) == 0;
  p.data_size = have_meta ? size_text(dir_size_bytes(dir)) : "\u2014";

  // Parsed once for the address and the cached usage alike, which the caller may keep.
  if (hooks.before_reading) hooks.before_reading(dir);
  if (auto state = fs::read_utf8(dir / ".claude.json")) {
    if (auto document = json::parse(*state)) {
      p.account_email = email_in(*document);
      described.reading = usage::reading_from_claude_document(*document);
      p.session_usage_pct = described.reading.session_pct;
      p.weekly_usage_pct = described.reading.weekly_pct;
    }
  }

  if (auto sign_in = read_oauth_sign_in(slug)) {
    p.token_expires_at = sign_in->expires_at;
    p.refresh_expires_at = sign_in->refresh_expires_at;
    p.subscription_type = std::move(sign_in->subscription_type);
    p.rate_limit_tier = std::move(sign_in->rate_limit_tier);
  }

  p.auth_mode = provider.auth_mode;
  p.provider_model = provider.model;
  p.logged_in = imp_linux::login_present(slug) || p.auth_mode == "api_key";

  if (have_meta) {
    if (meta.stx_mask & STATX_BTIME) p.created = secs(meta.stx_btime);
    if (meta.stx_mask & STATX_MTIME) p.last_active = secs(meta.stx_mtime);
  }
  return described;
}

// Everything a new account of the slug must not find of the purged one besides its folder.
Status forget_records(const std::string& slug) {
  TRY(forget_saved_models(slug));
  TRY(forget_launch_history(slug));
  return ide::delete_account_workspaces(slug);
}

// What a purge of an account takes: its folder, launcher and name file, its trash lying among the
// account folders.
trash::Layout purge_layout() { return {.parent = imp_linux::config_root(), .files_of = imp_linux::account_files}; }

// The rest of a purge whose trash is made, in the accounts' turn: the folder into the trash, the
// launcher, the name file, what the system kept for the slug, then the trash. `shown` is the
// account's name in the texts.
Status finish_purge(const std::string& slug, std::string_view shown) {
  auto claim = trash::Claim::find(purge_layout(), slug);
  if (!claim) return {};
  // An earlier account's trash beside a live account of the name: only the trash goes.
  if (!claim->holds()) return claim->erase();
  Status removed = claim->take_folder();
  if (removed) removed = claim->remove(imp_linux::launcher_path(slug));
  if (!removed) {
    // The account stays whole, its folder back in place, rather than listed without it.
    (void)claim->restore();
    return fail(fmt("Could not delete {}: {}", text::bounded(shown), removed.error()));
  }
  (void)claim->remove(imp_linux::name_path(slug));
  if (Status forgotten = forget_records(slug); !forgotten)
    return fail(fmt("{} is deleted, but its saved models, workspaces and launch history could not all be removed. {}",
                    text::bounded(shown), forgotten.error()));
  if (Status erased = claim->erase(); !erased)
    return fail(fmt("{} is deleted, but not all of its folder could be erased. {}", text::bounded(shown), erased.error()));
  return {};
}

}  // namespace

Listing listing(const ListingHooks& hooks) {
  // The accounts' turn is taken for each account rewritten: the listing waits for other processes
  // about one bound in all, and then lists what it reads without the turn.
  const fs::WaitBound bound;
  const std::vector<std::string> cut_short = trash::finish_cut_short(
      purge_layout(), hold_accounts, [](const std::string& slug) { return finish_purge(slug, slug); });
  std::error_code ec;
  stdfs::directory_iterator it(imp_linux::launchers_dir(), ec);
  if (ec) return {};
  std::optional<std::string> bin;  // one lookup for the whole listing
  std::vector<std::pair<std::string, Described>> rows;
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& launcher = it->path();
    if (launcher.extension() != ".sh") continue;
    std::string slug = text::lossy_utf8(launcher.stem().string());
    // An account whose purge could not be finished is neither listed nor written to.
    if (std::find(cut_short.begin(), cut_short.end(), slug) != cut_short.end()) continue;
    if (!bin) bin = imp_linux::claude_bin_string();
    std::string name;
    ProviderConfig provider = load_provider_config(imp_linux::account_dir(slug));
    {
      // Everything the listing writes for the account is written in the accounts' turn, and only
      // while the account is still there. Without the turn the account is listed as it is.
      auto turn = hold_accounts();
      struct stat st;
      if (::stat(launcher.c_str(), &st) != 0) continue;  // deleted since the directory was read
      name = imp_linux::display_name(slug);
      if (turn) {
        (void)imp_linux::rewrite_launcher(name, slug, *bin);
        // Signed in through a provider key as much as through the service: the tool's first-run
        // screens have nothing to ask either.
        if (imp_linux::login_present(slug) || provider.auth_mode == "api_key")
          mark_onboarded_in(held(std::move(*turn), slug, imp_linux::account_dir(slug)));
      }
    }
    std::string key = text::to_lower(name);
    rows.emplace_back(std::move(key), describe(name, slug, launcher, provider, hooks));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Listing out;
  out.accounts.reserve(rows.size());
  out.readings.reserve(rows.size());
  for (auto& row : rows) {
    out.accounts.push_back(std::move(row.second.account));
    out.readings.push_back(std::move(row.second.reading));
  }
  return out;
}

std::vector<CliProfile> list() { return listing().accounts; }

namespace {

// The launchers live in a directory of the CLI root that an account could otherwise claim.
constexpr std::string_view k_reserved_slug = "launchers";

// What a name of a CLI account is held to besides the rules every name is.
const platform::NameRules k_name_rules{
    .reserved_slug = k_reserved_slug,
    .taken = "CLI account already exists: {}",
    .files_of = imp_linux::account_files,
};

// Whether the name already reaches an account other than `slug`, by the name it is shown under or
// by its own slug: two accounts under one name would leave one unreachable, and a delete with
// purge could erase the other one's sign-in.
bool reaches_other_account(const platform::CheckedName& name, std::string_view slug) {
  std::string owner = imp_linux::resolve_slug(text::trim(name.name), name.slug);
  return owner != slug && launcher_exists(owner);
}

// Whether another account is shown under a name that makes `slug`: a new account of that slug
// would then be reached by that name too.
bool slug_is_shown_elsewhere(std::string_view slug) {
  for (const auto& account : imp_linux::account_names())
    if (account.slug != slug && platform::slugify(account.display) == slug) return true;
  return false;
}

}  // namespace

Status create(std::string_view name) {
  const platform::CheckedName checked = TRY(platform::check_name(name, platform::NameFor::Create, k_name_rules));
  const std::string& slug = checked.slug;
  TRY(usable_data_home(data_home()));
  const std::string what = fmt("create the CLI account {}", text::bounded(name));
  // The folder first, so that the lock file can be made and other processes take turns too.
  TRY(could_not(what, imp_linux::private_launchers_dir()));
  auto turn = TRY(hold_accounts());
  // A purge of the slug cut short is finished first: the new account must find nothing of the old
  // one.
  if (trash::is_claimed(purge_layout(), slug)) {
    Status finished = finish_purge(slug, name);
    if (trash::is_claimed(purge_layout(), slug)) return finished;
  }
  if (launcher_exists(slug) || reaches_other_account(checked, slug) || slug_is_shown_elsewhere(slug))
    return fail(fmt(k_name_rules.taken, text::bounded(name)));
  // A refused create leaves nothing behind, but a folder an earlier account of this slug left
  // keeps its sign-in.
  fs::MadeFolders folders;
  Status made = folders.make(imp_linux::account_dir(slug), fs::Parent::Private, fs::Links::Refuse);
  if (made) made = imp_linux::write_launcher(name, slug);
  if (made) {
    folders.keep();
  } else {
    (void)fs::remove_file(imp_linux::launcher_path(slug));
    (void)fs::remove_file(imp_linux::name_path(slug));
  }
  return could_not(what, std::move(made));
}

Status rename(std::string_view old_name, std::string_view new_name) {
  auto turn = TRY(hold_accounts());
  std::string slug = TRY(existing_account(old_name));
  const platform::CheckedName name = TRY(platform::check_name(new_name, platform::NameFor::Rename, k_name_rules));
  if (reaches_other_account(name, slug)) return fail(fmt(k_name_rules.taken, text::bounded(new_name)));
  return could_not(fmt("rename {}", text::bounded(old_name)), imp_linux::write_launcher(name.name, slug));
}

Status delete_account(std::string_view name, Purge purge) {
  auto turn = TRY(hold_accounts());
  std::string slug = TRY(existing_account(name));
  if (purge == Purge::Erase) {
    // A tool still running would write into the folder after the purge and make it again, for the
    // next account of that name to adopt; a launcher started meanwhile waits for the purge.
    imp_linux::IdleLauncher idle = TRY(imp_linux::hold_idle_launcher(slug, name));
    // Out of view first, by one rename: from then on no writer reaches the folder, no new account
    // takes it over, and a purge cut short at any later point is finished by the next listing.
    TRY(trash::claim(purge_layout(), slug));
    return finish_purge(slug, name);
  }
  if (Status removed = fs::remove_file(imp_linux::launcher_path(slug)); !removed)
    return fail(fmt("Could not delete {}: {}", text::bounded(name), removed.error()));
  std::error_code ec;
  stdfs::remove(imp_linux::name_path(slug), ec);
  return {};
}

std::string resolve_slug(std::string_view name) { return imp_linux::resolve_slug(name); }

std::optional<stdfs::path> config_dir_of(std::string_view name) {
  // Of several accounts shown under the name (left by earlier versions), the one every other
  // command acts on.
  std::string slug = imp_linux::resolve_slug(name);
  if (slug.empty() || !launcher_exists(slug) || imp_linux::display_name(slug) != name) return std::nullopt;
  return imp_linux::account_dir(slug);
}

Result<std::string> existing_account(std::string_view name, Evidence evidence) {
  TRY(usable_data_home(data_home()));
  std::string slug = resolve_slug(name);
  bool exists = false;
  if (slug.empty()) {
    // Nothing names the empty slug, whose account directory would be the CLI root itself.
  } else if (trash::is_claimed(purge_layout(), slug)) {
    // Purged: what is left of it waits for the next listing to go.
  } else if (evidence == Evidence::Launcher) {
    exists = launcher_exists(slug);
  } else if (slug != "." && slug != ".." && slug != k_reserved_slug) {
    std::error_code ec;
    exists = stdfs::is_directory(imp_linux::account_dir(slug), ec);
  }
  if (!exists) return fail(no_such_account(name));
  return slug;
}

Result<fs::FileLock> hold_accounts() {
  // The lock file lies among the launchers, as launchers/.accounts.lock.
  return fs::lock_file(imp_linux::launchers_dir() / "accounts", k_accounts_busy);
}

Result<HeldAccount> hold_account(std::string_view name, Evidence evidence) {
  auto turn = TRY(hold_accounts());
  std::string slug = TRY(existing_account(name, evidence));
  stdfs::path dir = imp_linux::account_dir(slug);
  return held(std::move(turn), std::move(slug), std::move(dir));
}

Result<HeldAccount> hold_folder(const stdfs::path& dir) {
  auto turn = TRY(hold_accounts());
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(fs::os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(fs::os_error(ENOTDIR));
  return held(std::move(turn), text::lossy_utf8(dir.filename().string()), dir);
}

Status in_account(std::string_view name, const stdfs::path& dir, const std::function<Status()>& step) {
  HeldAccount account = TRY(hold_account(name));
  if (account.dir != dir) return fail(no_such_account(name));
  make_private(account);
  return step();
}

void make_private(const HeldAccount& account) { (void)fs::private_dir(account.dir); }

void set_hold_hook(std::function<void(const stdfs::path& dir)> hook) {
  std::lock_guard guard(g_hold_hook_mutex);
  g_hold_hook = std::move(hook);
}

std::string no_such_account(std::string_view name) {
  return fmt("{} {}", k_no_such_account, text::bounded(name));
}

bool available() { return imp_linux::claude_bin().has_value(); }

void refresh_launcher(std::string_view name, std::string_view slug) {
  auto turn = hold_accounts();
  if (turn && launcher_exists(slug)) (void)imp_linux::write_launcher(name, slug);
}

}  // namespace engine::cli
