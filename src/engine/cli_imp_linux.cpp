/*
 * Derives where a CLI account lives on disk from its slug, and finds, writes and opens what is
 * needed to start it on Linux. Each account has a folder under the config root, and a .sh and a
 * .name file side by side in the launchers folder. write_launcher produces that pair, and
 * resolve_slug reads it to get from a display name back to a slug. The paths are worked out anew
 * from config_root() at each call, so a changed environment takes effect at once.
 */
#include "engine/cli_imp_linux.h"

#include <sys/stat.h>

#include <cstdlib>

#include "engine/cli.h"
#include "engine/common/fs.h"
#include "engine/common/system_root.h"
#include "engine/common/text.h"
#include "engine/linux.h"
#include "engine/platform.h"
#include "engine/terminal.h"

namespace engine::cli::imp_linux {

namespace stdfs = std::filesystem;

stdfs::path account_dir(std::string_view slug) { return config_root() / std::string(slug); }

stdfs::path launchers_dir() { return config_root() / "launchers"; }

stdfs::path launcher_path(std::string_view slug) { return launchers_dir() / (std::string(slug) + ".sh"); }

stdfs::path name_path(std::string_view slug) { return launchers_dir() / (std::string(slug) + ".name"); }

// The slug computed from the name wins if its launcher exists; otherwise the .name files are
// searched for one whose trimmed content equals the name. With no match, or no readable launchers
// folder, the computed slug comes back, so a result does not prove that the account exists.
std::string resolve_slug(std::string_view name) {
  std::string slug = platform::slugify(name);
  struct stat st;
  if (::stat(launcher_path(slug).c_str(), &st) == 0) return slug;
  std::error_code ec;
  stdfs::directory_iterator it(launchers_dir(), ec);
  if (ec) return slug;
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& entry = it->path();
    if (entry.extension() != ".name") continue;
    auto stored = fs::read_utf8(entry, fs::Links::Refuse);
    if (!stored) continue;
    if (text::trim(*stored) == name) return text::lossy_utf8(entry.stem().string());
  }
  return slug;
}

bool login_present(std::string_view slug) { return fs::is_regular_file(account_dir(slug) / ".credentials.json"); }

void mark_onboarded(std::string_view slug) { mark_onboarded_at(account_dir(slug)); }

std::optional<stdfs::path> claude_bin() {
  // A configured path that is not valid UTF-8 or not a regular file is passed over without an
  // error, and the search goes on.
  const char* configured = std::getenv("CLAUDE_CLI_BIN");
  if (configured && text::is_valid_utf8(configured) && fs::is_regular_file(configured)) return stdfs::path(configured);

  if (auto found = engine::terminal::which("claude")) return stdfs::path(*found);

  stdfs::path home = platform::home();
  for (const stdfs::path& candidate : {home / ".local/bin/claude", home / ".claude/local/claude",
                                       home / ".npm-global/bin/claude", linux::system_path("/usr/local/bin/claude"),
                                       home / ".bun/bin/claude", linux::system_path("/usr/bin/claude")})
    if (fs::is_regular_file(candidate)) return candidate;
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
  // The launch call takes the program apart from its arguments, so the list must hold at least one
  // element here.
  std::string program = argv.front();
  argv.erase(argv.begin());
  // The start is reported only once the terminal runs in `cwd`, so a missing folder fails here.
  return platform::spawn_detached_in(program, argv, cwd);
}

Status write_launcher(std::string_view name, std::string_view slug) {
  return write_launcher(name, slug, claude_bin_string());
}

Status write_launcher(std::string_view name, std::string_view slug, std::string_view bin) {
  TRY(fs::create_dirs(launchers_dir()));
  std::string script = render_launcher(name, account_dir(slug).string(), bin);
  // Through a temporary sibling: a terminal may start the launcher while a listing rewrites it.
  TRY(linux::write_atomic(launcher_path(slug), script, 0755));
  // Every listing rewrites every name file while others look accounts up by name: an unchanged
  // name is left as it is, and a new one replaces the file whole, so no look-up finds it empty.
  stdfs::path name_file = name_path(slug);
  // The comparison is exact, while resolve_slug trims: a stored name with a trailing line feed
  // still resolves, but is rewritten here.
  if (auto current = fs::read_file(name_file, fs::Links::Refuse); current && *current == name) return {};
  return platform::write_atomic(name_file, name);
}

}  // namespace engine::cli::imp_linux
