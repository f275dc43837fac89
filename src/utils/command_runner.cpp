/*
 * Wraps the host's command functions as one shared runner and adapts any runner to streaming. The
 * spec carries the sink, and any text the runner still answers with whole is fed to that same sink
 * afterwards.
 */
#include "utils/command_runner.hpp"

#include <utility>

namespace zelkor::utils {

const CommandRunner& system_command_runner() {
    static const CommandRunner runner{run_command, run_command_output};
    return runner;
}

tl::expected<void, CommandError> run_streamed(const CommandRunner& runner, CommandSpec spec, OutputSink sink) {
    spec.stdout_sink = sink;
    auto text = runner.run(spec);
    if (!text) return tl::unexpected(std::move(text.error()));
    if (!text->empty()) sink(*text);
    return {};
}

tl::expected<CommandOutput, CommandError> run_output_streamed(const CommandRunner& runner, CommandSpec spec,
                                                             OutputSink sink) {
    spec.stdout_sink = sink;
    auto out = runner.run_output(spec);
    if (!out) return out;
    // std::exchange leaves stdout_text empty in the returned answer, so the text reaches the
    // caller only through the sink.
    if (!out->stdout_text.empty()) sink(std::exchange(out->stdout_text, {}));
    return out;
}

}  // namespace zelkor::utils
