#pragma once
// A start-up restore that could not bring a component's last known good configuration back does
// not stop the daemon: its text, logged as a warning, becomes the component's error.

#include <string>
#include <string_view>

namespace zelkor::service {

// Logs `text` as a warning under `target` and gives it back for the component's status.
std::string restore_failed(std::string_view target, std::string text);

// As restore_failed, for a text that may carry a program's output: made one line (control
// characters written visibly) of at most utils::kProgramOutputMax bytes first.
std::string restore_failed_line(std::string_view target, std::string_view text);

}  // namespace zelkor::service
