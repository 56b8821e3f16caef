#include "engine/linux_dialog.h"

#include "engine/common/format.h"
#include "engine/common/process.h"
#include "engine/common/text.h"
#include "engine/platform.h"

namespace engine::linux_dialog {

namespace {

enum class Picker { Folder, File };

Result<std::optional<std::string>> pick(Picker picker, std::string_view title) {
  std::string program;
  std::vector<std::string> args;
  auto installed = [](const char* tool) { return platform::look_up_program(tool).has_value(); };
  if (installed("zenity")) {
    program = "zenity";
    args = {"--file-selection"};
    if (picker == Picker::Folder) args.push_back("--directory");
    args.push_back(fmt("--title={}", title));
  } else if (installed("kdialog")) {
    program = "kdialog";
    if (picker == Picker::Folder) args = {"--getexistingdirectory", platform::home().string()};
    else args = {"--getopenfilename", "/usr/bin"};
    args.push_back("--title");
    args.push_back(std::string(title));
  } else {
    return fail("No file dialog tool found — install `zenity` (GNOME) or `kdialog` (KDE) to pick a folder or program.");
  }
  auto [success, output] = TRY(run_stdout(program, args));
  return parse_dialog_output(success, output);
}

}  // namespace

Result<std::pair<bool, std::string>> run_stdout(std::string_view program, const std::vector<std::string>& args) {
  auto captured = platform::run_captured(std::string(program), args);
  if (!captured) return fail(fmt("{}: {}", program, captured.error()));
  return std::pair<bool, std::string>(captured->success, captured->out);
}

std::optional<std::string> parse_dialog_output(bool success, std::string_view output) {
  if (!success) return std::nullopt;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    std::string_view line = output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      while (line.size() > 1 && line.ends_with('/')) line.remove_suffix(1);
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> pick_folder(std::string_view title) { return pick(Picker::Folder, title); }

Result<std::optional<std::string>> pick_file(std::string_view title) { return pick(Picker::File, title); }

}  // namespace engine::linux_dialog
