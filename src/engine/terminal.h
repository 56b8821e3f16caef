#pragma once
// Terminal emulators: which are installed, the user's choice, and how each is told to run a
// command.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/json.h"
#include "engine/common/result.h"

namespace engine::terminal {

// A detected terminal emulator.
struct TerminalApp {
  std::string id;
  std::string name;

  bool operator==(const TerminalApp&) const = default;
};
json::Json to_json(const TerminalApp& app);

struct KnownTerminal {
  std::string_view id;
  std::string_view name;
  std::string_view program;
};

// The emulators looked for, in order of preference.
inline constexpr std::array<KnownTerminal, 10> k_known_terminals{{
    {"ptyxis", "Ptyxis", "ptyxis"},
    {"gnome-terminal", "GNOME Terminal", "gnome-terminal"},
    {"konsole", "Konsole", "konsole"},
    {"xfce4-terminal", "Xfce Terminal", "xfce4-terminal"},
    {"kitty", "kitty", "kitty"},
    {"alacritty", "Alacritty", "alacritty"},
    {"wezterm", "WezTerm", "wezterm"},
    {"tilix", "Tilix", "tilix"},
    {"foot", "foot", "foot"},
    {"xterm", "xterm", "xterm"},
}};

// The saved choice, `terminal-settings.json` in the CLI root.
struct TerminalSettings {
  std::optional<std::string> default_terminal;
  std::optional<std::string> custom_path;

  bool operator==(const TerminalSettings&) const = default;
};

// Installed emulators in preference order: $TERMINAL, x-terminal-emulator, then the table.
std::vector<TerminalApp> detect_terminals();
// The full path `platform::look_up_program` finds for a program.
std::optional<std::string> which(std::string_view program);
// The emulator to start now as (id, program): the saved choice, else the first detected one.
std::optional<std::pair<std::string, std::string>> resolve_linux_terminal();
// The whole argument list, program first, that makes the emulator `id` run `command`.
std::vector<std::string> linux_terminal_argv(std::string_view id, std::string_view program,
                                             const std::vector<std::string>& command);

// A missing, unreadable or invalid file reads as nothing saved.
TerminalSettings load_settings_at(const std::filesystem::path& path);
Status save_settings_at(const std::filesystem::path& path, const TerminalSettings& settings);

std::optional<std::string> get_default_terminal();
// Keeps the custom path; none clears the default.
Status set_default_terminal(std::optional<std::string> id);
std::optional<std::string> get_custom_terminal_path();
// Saves the path unchecked and makes "custom" the default.
Status set_custom_terminal(std::string path);
// A file chooser; none when the user cancels.
Result<std::optional<std::string>> pick_terminal_exe();

}  // namespace engine::terminal
