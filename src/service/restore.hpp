#pragma once
// A start-up restore that could not bring a component's last known good configuration back does
// not stop the daemon: its text, logged as a warning, becomes the component's error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/command_runner.hpp"
#include "utils/fs.hpp"

namespace zelkor::service {

// Logs `text` as a warning under `target` and gives it back for the component's status.
std::string restore_failed(std::string_view target, std::string text);

// The failure of a restore whose LKG could not be used and was moved aside (utils::AsideWatch):
// nothing of it is restored, and what runs is left as it runs, since nothing tells what it serves.
// Names the LKG, where it went and why, for the component's status until a deploy succeeds.
std::string lkg_moved_aside(const utils::MovedAside& moved);

// Before a start stops, restarts or reloads anything for an LKG, the program's own check of it
// (`check`: dnsmasq --test, dhcpd -t, haproxy -c, nginx -t, run through `runner`) takes it. What
// the program refuses is damage, as what the daemon cannot read: `lkg` is moved aside, the check's
// text (one line, bounded) for why, and the restore failed with lkg_moved_aside's text, so that
// later starts keep telling it until a deploy saves a good one. A check that cannot tell (it could
// not run, was cut short) moves nothing: the restore failed with its text. Either way nothing is
// started, stopped or reloaded for the LKG, and the text is logged under `target`. Nothing when
// the program takes the LKG. `said`, when given, makes the program's text the few words that
// matter (dhcpd wraps its own in a banner and advice).
std::optional<std::string> lkg_refused(std::string_view target, const std::string& lkg, const utils::CommandSpec& check,
                                       const utils::CommandRunner& runner = utils::system_command_runner(),
                                       const std::function<std::string(std::string_view)>& said = nullptr);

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

// The put-back of a deploy whose service served files of which none were there to keep (moved
// aside as damaged): nothing can take its master back to them. Logs and gives the text that says
// so and what runs, naming the component's files (`files`, "LB") and its program (`program`,
// "haproxy"): the master that serves (`master`), left as it runs, neither reloaded nor stopped;
// none when none runs (a program that serves one port at a time was stopped for the new one).
std::string previous_files_lost(std::string_view target, std::string_view files, std::string_view program,
                                std::optional<std::int32_t> master);

}  // namespace zelkor::service
