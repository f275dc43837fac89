/*
 * Turns a CommandError into text in three forms: the full message naming the program and its
 * joined arguments, a summary without them for a caller that already names the command, and a
 * field-by-field form for debug logs. Each form switches on the error's kind and formats only the
 * fields that kind fills.
 */
#include <fmt/format.h>

#include "utils/command.hpp"
#include "utils/error.hpp"

namespace zelkor::utils {

std::string display_command_error(const CommandError& e) {
    switch (e.kind) {
        case CommandError::Kind::Spawn:
            // errno_text renders the saved errno, so the message carries the system's reason the
            // start failed.
            return fmt::format("Failed to execute {} {}: {}", e.program, e.args, errno_text(e.source_errno));
        case CommandError::Kind::Timeout:
            return fmt::format("Command {} {} timed out after {}s", e.program, e.args, e.secs);
        case CommandError::Kind::NonZero:
            return fmt::format("{} {} failed (code {}): {}", e.program, e.args, e.code, e.stderr_text);
    }
    return {};
}

std::string command_error_summary(const CommandError& e) {
    switch (e.kind) {
        case CommandError::Kind::Spawn: return fmt::format("failed to execute: {}", errno_text(e.source_errno));
        case CommandError::Kind::Timeout: return fmt::format("timed out after {}s", e.secs);
        case CommandError::Kind::NonZero: {
            // Blanks at both ends of the captured standard error are cut, so " bad rule\n" reads
            // "bad rule"; empty or all-blank text gives an empty view.
            std::string_view s = e.stderr_text;
            const auto ws = " \t\r\n\v\f";
            const auto b = s.find_first_not_of(ws);
            // When b is a position, find_last_not_of finds at least that byte, so the length is at
            // least 1.
            s = b == std::string_view::npos ? std::string_view() : s.substr(b, s.find_last_not_of(ws) - b + 1);
            return fmt::format("failed (code {}): {}", e.code, s);
        }
    }
    return {};
}

std::string debug_command_error(const CommandError& e) {
    switch (e.kind) {
        case CommandError::Kind::Spawn:
            // {:?} writes strings quoted and escaped, so arguments with blanks or control bytes
            // stay readable; the doubled braces print literal braces.
            return fmt::format("Spawn {{ program: {:?}, args: {:?}, source: {} }}", e.program, e.args,
                               errno_text(e.source_errno));
        case CommandError::Kind::Timeout:
            return fmt::format("Timeout {{ program: {:?}, args: {:?}, secs: {} }}", e.program, e.args, e.secs);
        case CommandError::Kind::NonZero:
            return fmt::format("NonZero {{ program: {:?}, args: {:?}, code: {}, stderr: {:?} }}", e.program, e.args,
                               e.code, e.stderr_text);
    }
    return {};
}

}  // namespace zelkor::utils
