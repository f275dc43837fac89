#pragma once
// A start-up restore that could not bring a component's last known good configuration back does
// not stop the daemon: its text, logged as a warning, becomes the component's error.

#include <string>
#include <string_view>

#include "utils/fs.hpp"

namespace zelkor::service {

// Logs `text` as a warning under `target` and gives it back for the component's status.
std::string restore_failed(std::string_view target, std::string text);

// The failure of a restore whose LKG could not be used and was moved aside (utils::AsideWatch):
// nothing of it is restored, and what runs is left as it runs, since nothing tells what it serves.
// Names the LKG, where it went and why, for the component's status until a deploy succeeds.
std::string lkg_moved_aside(const utils::MovedAside& moved);

// As restore_failed, for a text that may carry a program's output: made one line (control
// characters written visibly) of at most utils::kProgramOutputMax bytes first.
std::string restore_failed_line(std::string_view target, std::string_view text);

// The put-back of a deploy that could not tell whether its service ran (RanBefore): the previous
// files went back (`back`: all of them) and no process was started, reloaded or stopped, so one
// that ran still runs the previous files. Logs and gives the text that says so, naming the
// component's files (`files`, "LB") and its program (`program`, "haproxy"); `until` says how long
// files that could not be put back stay (" until the next start"), when the component knows.
std::string files_back_alone(std::string_view target, bool back, std::string_view files, std::string_view program,
                             std::string_view until = {});

}  // namespace zelkor::service
