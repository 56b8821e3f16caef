#include "engine/cli/imp_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/cli/cli.h"
#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/process.h"
#include "engine/common/system_root.h"
#include "engine/common/text.h"
#include "engine/platform.h"
#include "engine/terminal.h"

namespace engine::cli::imp_linux {

namespace stdfs = std::filesystem;

stdfs::path account_dir(std::string_view slug) { return config_root() / std::string(slug); }

stdfs::path launchers_dir() { return config_root() / "launchers"; }

stdfs::path launcher_path(std::string_view slug) { return launchers_dir() / (std::string(slug) + ".sh"); }

stdfs::path name_path(std::string_view slug) { return launchers_dir() / (std::string(slug) + ".name"); }

stdfs::path session_lock_path(std::string_view slug) { return fs::lock_file_path(launcher_path(slug)); }

std::vector<stdfs::path> account_files(std::string_view slug) {
  return {account_dir(slug), launcher_path(slug), name_path(slug)};
}

std::string display_name(std::string_view slug) {
  if (auto text = fs::read_utf8(name_path(slug), fs::Links::Refuse)) {
    std::string name = text::trimmed(*text);
    if (!name.empty()) return name;
  }
  return std::string(slug);
}

std::vector<AccountName> account_names() {
  std::vector<AccountName> out;
  std::error_code ec;
  stdfs::directory_iterator it(launchers_dir(), ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".sh") continue;
    std::string slug = text::lossy_utf8(it->path().stem().string());
    std::string display = display_name(slug);
    out.push_back({std::move(slug), std::move(display)});
  }
  return out;
}

std::string resolve_slug(std::string_view name) { return resolve_slug(name, platform::slugify(name)); }

std::string resolve_slug(std::string_view name, std::string slug) {
  // A NUL belongs to no name, so a text holding one reaches no account.
  if (name.find('\0') != std::string_view::npos) return {};
  // The account shown under the name wins over the one whose slug the name makes: it is the one
  // the user means. Creating and renaming keep the two apart; only accounts left by earlier
  // versions can be shown under a name that makes another one's slug.
  std::optional<std::string> shown;
  for (const AccountName& account : account_names()) {
    if (account.display != name) continue;
    if (account.slug == slug) return slug;
    if (!shown || account.slug < *shown) shown = account.slug;
  }
  return shown ? std::move(*shown) : slug;
}

bool login_present(std::string_view slug) { return fs::is_regular_file(account_dir(slug) / ".credentials.json"); }

bool signed_in(std::string_view slug) {
  return login_present(slug) || load_provider_config(account_dir(slug)).auth_mode == "api_key";
}

void mark_onboarded(std::string_view slug) { mark_onboarded_at(account_dir(slug)); }

std::optional<stdfs::path> claude_bin() {
  const char* configured = std::getenv("CLAUDE_CLI_BIN");
  if (configured && text::is_valid_utf8(configured) && fs::is_regular_file(configured)) return stdfs::path(configured);

  if (auto found = platform::look_up_program("claude")) return found;

  // A launcher holds the path found, so a place relative to the working directory never counts.
  std::optional<stdfs::path> home = user_home();
  auto in_home = [&](const char* rest) { return home ? *home / rest : stdfs::path(); };
  for (const stdfs::path& candidate : {in_home(".local/bin/claude"), in_home(".claude/local/claude"),
                                       in_home(".npm-global/bin/claude"), linux::system_path("/usr/local/bin/claude"),
                                       in_home(".bun/bin/claude"), linux::system_path("/usr/bin/claude")})
    if (!candidate.empty() && fs::is_regular_file(candidate)) return candidate;
  return std::nullopt;
}

std::string claude_bin_string() {
  auto bin = claude_bin();
  return bin ? bin->string() : "claude";
}

Status open_in_terminal(const std::vector<std::string>& arguments, const stdfs::path& cwd) {
  auto terminal = engine::terminal::resolve_linux_terminal();
  if (!terminal)
    return fail("No terminal emulator found. Install one (e.g. gnome-terminal, konsole, kitty) or set $TERMINAL.");
  std::vector<std::string> argv = engine::terminal::linux_terminal_argv(
      terminal->first, terminal->second, {"bash", "-c", linux_keep_open_wrapper(arguments)});
  std::string program = argv.front();
  argv.erase(argv.begin());
  // The start is reported only once the terminal runs in `cwd`, so a missing folder fails here.
  return platform::spawn_detached_in(program, argv, cwd);
}

IdleLauncher::~IdleLauncher() {
  if (m_slug.empty()) return;
  struct stat st;
  if (::lstat(launcher_path(m_slug).c_str(), &st) != 0 && errno == ENOENT)
    (void)fs::remove_file(session_lock_path(m_slug));
}

Result<IdleLauncher> hold_idle_launcher(std::string_view slug, std::string_view shown) {
  std::optional<fs::FileLock> lock = TRY(fs::try_lock_file(launcher_path(slug)));
  if (!lock)
    return fail(fmt("{} has a Claude Code session running. End that session first, then delete the account.",
                    text::bounded(shown)));
  return IdleLauncher(std::string(slug), std::move(*lock));
}

namespace {

// The variables through which the tool takes a key, a sign-in, a server or a model, as its
// documentation lists them: the account's own files say which of each it uses, and one exported by
// the user's shell or desktop session would be sent beside them, or replace them, in every account.
// The ANTHROPIC_DEFAULT_ family (the models behind the tool's aliases) goes by its prefix.
constexpr std::string_view k_identity_variables =
    "ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN ANTHROPIC_CUSTOM_HEADERS CLAUDE_CODE_OAUTH_TOKEN "
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR "
    "ANTHROPIC_BASE_URL CLAUDE_CODE_USE_BEDROCK CLAUDE_CODE_USE_VERTEX CLAUDE_CODE_USE_FOUNDRY "
    "ANTHROPIC_BEDROCK_BASE_URL ANTHROPIC_VERTEX_BASE_URL ANTHROPIC_FOUNDRY_BASE_URL ANTHROPIC_FOUNDRY_RESOURCE "
    "ANTHROPIC_FOUNDRY_API_KEY AWS_BEARER_TOKEN_BEDROCK "
    "ANTHROPIC_MODEL ANTHROPIC_SMALL_FAST_MODEL CLAUDE_CODE_SUBAGENT_MODEL";

// A launcher others may read and run, as a user's own scripts are; synced, since a listing writes
// it only when it changed.
constexpr fs::WriteOptions k_launcher_writes{.mode = 0755};

}  // namespace

std::string render_launcher(std::string_view name, std::string_view config_dir, std::string_view bin,
                            std::string_view launcher) {
  // The name also stands in a comment line, where a line break would start a command.
  std::string n = sh_dq_escape(text::without_control_chars(name));
  std::string self = sh_dq_escape(launcher);
  std::string lock = sh_dq_escape(fs::lock_file_path(stdfs::path(launcher)).string());
  std::string out;
  out += "#!/bin/bash\n";
  out += "# Generated by Lumivara \u2014 CLI account launcher for \"" + n + "\".\n";
  out += "export CLAUDE_CONFIG_DIR=\"" + sh_dq_escape(config_dir) + "\"\n";
  out += "CLAUDE_BIN=\"" + sh_dq_escape(bin) + "\"\n";
  out += "[ -x \"$CLAUDE_BIN\" ] || CLAUDE_BIN=\"$(command -v claude)\"\n";
  out += "unset CLAUDE_CODE_CHILD_SESSION\n";
  out += "unset " + std::string(k_identity_variables) + " \"${!ANTHROPIC_DEFAULT_@}\"\n";
  // The lock stays open in the tool (and whatever it starts) for as long as it runs, so that a
  // purge sees it running. A purge holds it meanwhile: a launcher that waited for it goes on only
  // when the launcher and its lock file are still there as it found them. Without `flock` (part
  // of util-linux on every Linux) the tool still starts.
  out += "exec 9>>\"" + lock + "\" || exit 1\n";
  out += "command -v flock >/dev/null && { flock -s 9 || exit 1; }\n";
  out += "[ /dev/fd/9 -ef \"" + lock + "\" ] && [ -e \"" + self + "\" ] || { echo \"The CLI account " + n +
         " was deleted.\" >&2; exit 1; }\n";
  // Both lines are for the person at the terminal, on standard error: standard output is the
  // tool's, which a caller may read (`-p --output-format json`). The title's escape goes only to
  // a terminal. The name is printf's argument, not its format, so "%" and backslashes print as
  // they are.
  out += "[ -t 2 ] && printf '\\033]0;Lumivara \u2014 %s\\007' \"" + n + "\" >&2\n";
  out += "echo \"Lumivara account: " + n + "\" >&2\n";
  out += "exec \"$CLAUDE_BIN\" \"$@\"\n";
  return out;
}

Status private_launchers_dir() {
  // Either may be the user's link to a folder on another disk.
  TRY(fs::private_dir(config_root(), fs::Links::Follow));
  return fs::private_dir(launchers_dir(), fs::Links::Follow);
}

Status write_launcher(std::string_view name, std::string_view slug) {
  TRY(private_launchers_dir());
  return rewrite_launcher(name, slug, claude_bin_string());
}

Status rewrite_launcher(std::string_view name, std::string_view slug, std::string_view bin) {
  // The name file first: the launcher makes the account, and it never appears without its name.
  // Every listing rewrites every name file while others look accounts up by name: an unchanged
  // name is left as it is, and a new one replaces the file whole, so no look-up finds it empty.
  stdfs::path name_file = name_path(slug);
  if (auto current = fs::read_file(name_file, fs::Links::Refuse); !current || *current != name)
    TRY(fs::write_atomic(name_file, name));
  stdfs::path launcher = launcher_path(slug);
  std::string script = render_launcher(name, account_dir(slug).string(), bin, launcher.string());
  // Every listing comes here for every account: a launcher that already holds the script and can
  // run is left as it is, so a listing writes (and syncs) nothing when nothing changed.
  auto current = fs::read_file_with_info(launcher, fs::Links::Refuse);
  if (!current || current->bytes != script || (current->info.st_mode & 07777) != 0755)
    // Through a temporary sibling: a terminal may start the launcher while a listing rewrites it.
    return fs::write_atomic(launcher, script, k_launcher_writes);
  return {};
}

}  // namespace engine::cli::imp_linux
