/*
 * Finds installed terminal emulators, keeps the user's choice in a settings file and builds the
 * argument list that starts one. The choice is stored as an id, with a path beside it for a custom
 * program, and resolve_id turns the id into a program anew each time. resolve_linux_terminal tries
 * the saved id first and falls back to detection. The id and program it returns are what
 * linux_terminal_argv takes.
 */
#include "engine/terminal.h"

#include <cstdlib>

#include "engine/cli/root.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/json_record.h"
#include "engine/common/process.h"
#include "engine/common/text.h"
#include "engine/linux_dialog.h"
#include "engine/platform.h"
#include "engine/settings_file.h"

namespace engine::terminal {

namespace stdfs = std::filesystem;
using json::Json;

namespace {

constexpr auto k_terminal_app_fields =
    json::fields("struct TerminalApp", json::field("id", &TerminalApp::id), json::field("name", &TerminalApp::name));

// One table serves read_settings and to_json, so both directions use the same keys. Renaming a key
// here would leave a choice saved under the old key unread.
constexpr auto k_settings_fields =
    json::fields("struct TerminalSettings", json::field("default_terminal", &TerminalSettings::default_terminal),
                 json::field("custom_path", &TerminalSettings::custom_path));

}  // namespace

Json to_json(const TerminalApp& app) { return json::write_record(app, k_terminal_app_fields); }

namespace {

// The trimmed value of TERMINAL; none when unset or not UTF-8.
std::optional<std::string> terminal_env() {
  const char* value = std::getenv("TERMINAL");
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return text::trimmed(value);
}

// The pointer leads into the constant table, so it stays valid. Null is an ordinary result: ids
// such as "custom" and "env-terminal" are not in the table.
const KnownTerminal* known(std::string_view id) {
  for (const KnownTerminal& t : k_known_terminals)
    if (t.id == id) return &t;
  return nullptr;
}

stdfs::path settings_path() { return cli::imp_linux::config_root() / "terminal-settings.json"; }

Result<TerminalSettings> read_settings(const settings_file::Source& source) {
  const json::Document& doc = *TRY(source.record());
  return json::read_record(doc.value, k_settings_fields, doc.duplicate_in(""));
}

// The program an id stands for now.
std::optional<std::string> resolve_id(std::string_view id, const TerminalSettings& settings) {
  // The file is checked at each call, so a custom program deleted since it was saved yields none.
  if (id == "custom") {
    if (settings.custom_path && fs::is_regular_file(*settings.custom_path)) return settings.custom_path;
    return std::nullopt;
  }
  if (id == "env-terminal") {
    auto value = terminal_env();
    return value && !value->empty() ? which(*value) : std::nullopt;
  }
  if (id == "x-terminal-emulator") return which("x-terminal-emulator");
  if (const KnownTerminal* t = known(id)) return which(t->program);
  // An unknown id, perhaps from an edited settings file, counts like a program that is gone.
  return std::nullopt;
}

Json to_json(const TerminalSettings& settings) { return json::write_record(settings, k_settings_fields); }

settings_file::SettingsFile<TerminalSettings> stored_at(const stdfs::path& path) {
  return {path, read_settings, to_json};
}

template <class F>
Status update_settings(F change) {
  return could_not("save the terminal settings", stored_at(settings_path()).change(change));
}

}  // namespace

std::optional<std::string> which(std::string_view program) {
  auto found = platform::look_up_program(program);
  return found ? std::optional(found->string()) : std::nullopt;
}

std::vector<TerminalApp> detect_terminals() {
  std::vector<TerminalApp> found;
  // With TERMINAL=kitty and kitty installed, this entry reads "$TERMINAL (kitty)", and kitty is
  // listed again from the table under its own id.
  if (auto value = terminal_env(); value && !value->empty() && which(*value))
    found.push_back({"env-terminal", fmt("$TERMINAL ({})", *value)});
  if (which("x-terminal-emulator")) found.push_back({"x-terminal-emulator", "System default (x-terminal-emulator)"});
  for (const KnownTerminal& t : k_known_terminals)
    if (which(t.program)) found.push_back({std::string(t.id), std::string(t.name)});
  return found;
}

std::optional<std::pair<std::string, std::string>> resolve_linux_terminal() {
  TerminalSettings settings = load_settings_at(settings_path());
  // A saved id that no longer resolves is not an error: control falls through to detection, and
  // the saved setting stays as it is.
  if (settings.default_terminal)
    if (auto program = resolve_id(*settings.default_terminal, settings))
      return std::pair(*settings.default_terminal, *program);
  auto detected = detect_terminals();
  if (detected.empty()) return std::nullopt;
  // Detection gives ids and names only, so the program is looked up again. It may have gone away
  // in between, hence the check that follows.
  auto program = resolve_id(detected.front().id, settings);
  if (!program) return std::nullopt;
  return std::pair(detected.front().id, *program);
}

std::vector<std::string> linux_terminal_argv(std::string_view id, std::string_view program,
                                             const std::vector<std::string>& command) {
  // $TERMINAL naming an emulator of the table takes that emulator's arguments.
  if (id == "env-terminal") {
    // A program of /usr/bin/kitty has the base name kitty, so id becomes "kitty" and no option is
    // added below. Without a match id stays "env-terminal" and ends in the -e branch.
    std::string base = stdfs::path(std::string(program)).filename().string();
    for (const KnownTerminal& t : k_known_terminals)
      if (t.program == base) id = t.id;
  }
  std::vector<std::string> argv{std::string(program)};
  if (id == "gnome-terminal" || id == "ptyxis" || id == "tilix") {
    argv.push_back("--");
  } else if (id == "wezterm") {
    argv.push_back("start");
    argv.push_back("--");
  } else if (id == "xfce4-terminal") {
    // -x takes the rest of the line as the command, whereas this emulator's -e expects it in one
    // string.
    argv.push_back("-x");
  } else if (id != "kitty") {
    argv.push_back("-e");
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

TerminalSettings load_settings_at(const stdfs::path& path) { return stored_at(path).load(); }

Status save_settings_at(const stdfs::path& path, const TerminalSettings& settings) {
  return stored_at(path).save(settings);
}

std::optional<std::string> get_default_terminal() { return load_settings_at(settings_path()).default_terminal; }

Status set_default_terminal(std::optional<std::string> id) {
  return update_settings([&](TerminalSettings& s) { s.default_terminal = std::move(id); });
}

std::optional<std::string> get_custom_terminal_path() { return load_settings_at(settings_path()).custom_path; }

Status set_custom_terminal(std::string path) {
  // Both fields change in one update, so "custom" is not saved without its path.
  return update_settings([&](TerminalSettings& s) {
    s.default_terminal = "custom";
    s.custom_path = std::move(path);
  });
}

// Only returns the choice; keeping it takes a call to set_custom_terminal.
Result<std::optional<std::string>> pick_terminal_exe() { return linux_dialog::pick_file("Choose a terminal program"); }

}  // namespace engine::terminal
