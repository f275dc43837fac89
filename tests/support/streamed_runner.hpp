#pragma once
// A runner that hands its answers over as the system's runner does when a command's standard output
// goes to a consumer (CommandSpec::stdout_sink): in pieces as they are read, the command's own text
// left empty. For tests that check a listing is read as it comes and never held whole.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "utils/command.hpp"
#include "utils/command_runner.hpp"

namespace zelkor::testing {

using CommandAnswer = std::function<tl::expected<std::string, utils::CommandError>(const utils::CommandSpec&)>;

// `answer`'s text to the command's sink in pieces of `piece` bytes (cut anywhere, inside a line or a
// word), "" the command's answer; the whole text where the command has no sink, each such run counted
// in `*held_whole`. An error is answered after the pieces of `fed_before_error`, as a program that
// printed and then failed. run_output answers the same, with an exit status of 0.
inline utils::CommandRunner streamed_runner(CommandAnswer answer, std::size_t piece,
                                            std::shared_ptr<int> held_whole = std::make_shared<int>(0),
                                            std::string fed_before_error = {}) {
    utils::CommandRunner runner;
    runner.run = [answer = std::move(answer), piece, held_whole, fed_before_error](
                     const utils::CommandSpec& spec) -> tl::expected<std::string, utils::CommandError> {
        auto text = answer(spec);
        if (!spec.stdout_sink) {
            ++*held_whole;
            return text;
        }
        const auto feed = [&](std::string_view all) {
            for (std::size_t at = 0; at < all.size(); at += piece) spec.stdout_sink(all.substr(at, piece));
        };
        if (!text) {
            feed(fed_before_error);
            return text;
        }
        feed(*text);
        return std::string();
    };
    runner.run_output = [run = runner.run](
                            const utils::CommandSpec& spec) -> tl::expected<utils::CommandOutput, utils::CommandError> {
        auto text = run(spec);
        if (!text) return tl::unexpected(std::move(text.error()));
        return utils::CommandOutput{std::move(*text), "", 0};
    };
    return runner;
}

}  // namespace zelkor::testing
