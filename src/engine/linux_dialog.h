#pragma once
// File and folder pickers: the desktop's own dialog program, zenity or else kdialog.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/result.h"

namespace engine::linux_dialog {

// Runs a program to its end and returns whether it succeeded and its standard output; standard
// error is discarded. Fails with "{program}: {error}" when it cannot be started.
Result<std::pair<bool, std::string>> run_stdout(std::string_view program, const std::vector<std::string>& args);

// The path a dialog printed: the first non-blank line, trailing slashes removed.
std::optional<std::string> parse_dialog_output(bool success, std::string_view output);

// None when the user cancelled.
Result<std::optional<std::string>> pick_folder(std::string_view title);
Result<std::optional<std::string>> pick_file(std::string_view title);

}  // namespace engine::linux_dialog
